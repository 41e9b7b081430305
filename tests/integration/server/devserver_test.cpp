// The development server against fake agents and viewers written as Beast clients.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "options.h"
#include "server.h"
#include "urls.h"
#include "util/json.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace fs = std::filesystem;
using tcp = net::ip::tcp;
using util::Json;
using namespace std::chrono_literals;

// A WebSocket client whose every wait has a deadline.
class WsClient {
 public:
  // Dials ws://127.0.0.1:port<target>; on a refused upgrade returns nullptr and sets status.
  // A receive buffer size other than 0 fixes the socket's (the kernel grows it otherwise).
  static std::unique_ptr<WsClient> dial(unsigned short port, const std::string& target,
                                        unsigned* status = nullptr, int receiveBuffer = 0) {
    auto c = std::make_unique<WsClient>();
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(c->ws_).socket();
    sock.open(tcp::v4(), ec);
    if (!ec && receiveBuffer > 0)
      sock.set_option(net::socket_base::receive_buffer_size(receiveBuffer), ec);
    if (!ec)
      beast::get_lowest_layer(c->ws_).connect(
          tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return nullptr;
    c->ws_.read_message_max(64u << 20);
    websocket::response_type res;
    bool done = false;
    c->ws_.async_handshake(res, "127.0.0.1:" + std::to_string(port), target,
                           [&](beast::error_code e) {
                             ec = e;
                             done = true;
                           });
    c->pump(done, 3s);
    if (status) *status = res.result_int();
    if (!done || ec) return nullptr;
    return c;
  }

  void send(const Json& msg) { sendRaw(util::dumpJson(msg)); }

  void sendRaw(std::string text) {
    out_ = std::move(text);
    bool done = false;
    ws_.text(true);
    ws_.async_write(net::buffer(out_), [&](beast::error_code e, std::size_t) {
      if (e) closed_ = true;
      done = true;
    });
    pump(done, 10s);
  }

  // The next message of any type, or nullopt after the timeout or when the link closed.
  std::optional<Json> recv(std::chrono::milliseconds timeout = 3s) {
    if (inbox_.empty() && !closed_) {
      startRead();
      pump(gotOne_, timeout);
    }
    if (inbox_.empty()) return std::nullopt;
    auto j = util::parseJson(inbox_.front());
    inbox_.pop_front();
    gotOne_ = !inbox_.empty();
    return j;
  }

  // The next message other than a keepalive.
  std::optional<Json> next(std::chrono::milliseconds timeout = 3s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      auto m = recv(left);
      if (!m || m->value("type", "") != "keepalive") return m;
    }
  }

  // True when the server closes the link within the timeout (messages before that are dropped).
  bool closes(std::chrono::milliseconds timeout = 3s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!closed_ && std::chrono::steady_clock::now() < deadline) {
      inbox_.clear();
      gotOne_ = false;
      startRead();
      bool stop = false;
      pump(stop,
           std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now()),
           true);
    }
    return closed_;
  }

  // Ends the sending side only: the server reads the end of the stream; what it sends is not read.
  void halfClose() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  // Nothing but keepalives arrives within the time (a short wait: the message would be
  // relayed at once on loopback).
  bool quiet(std::chrono::milliseconds wait = 300ms) { return !next(wait).has_value(); }

 private:
  void startRead() {
    if (reading_ || closed_) return;
    reading_ = true;
    ws_.async_read(buf_, [this](beast::error_code e, std::size_t) {
      reading_ = false;
      if (e) {
        closed_ = true;
        return;
      }
      inbox_.push_back(beast::buffers_to_string(buf_.data()));
      buf_.consume(buf_.size());
      gotOne_ = true;
    });
  }

  // Runs handlers until flag is set (or, with untilIdle, the read ends) or the time is up.
  void pump(bool& flag, std::chrono::milliseconds timeout, bool untilIdle = false) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!flag && std::chrono::steady_clock::now() < deadline) {
      if (ioc_.stopped()) ioc_.restart();
      ioc_.run_one_for(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (untilIdle && !reading_) return;
    }
  }

  net::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_{ioc_};
  beast::flat_buffer buf_;
  std::deque<std::string> inbox_;
  std::string out_;
  bool reading_ = false, gotOne_ = false, closed_ = false;

 public:
  WsClient() = default;
};

struct HttpAnswer {
  unsigned status = 0;
  std::string contentType;
  std::string body;
};

HttpAnswer httpRequest(unsigned short port, http::verb verb, const std::string& target,
                       const std::string& body = "") {
  net::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.body() = body;
  req.prepare_payload();
  http::write(sock, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(sock, buf, res);
  return {res.result_int(), std::string(res[http::field::content_type]), res.body()};
}

class DevServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("orvane-devserver-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "viewer" / "js");
    write(dir_ / "viewer" / "index.html", "<!doctype html><title>viewer</title>");
    write(dir_ / "viewer" / "js" / "main.js", "export const x = 1;");
    write(dir_ / "viewer" / "js" / "mod.mjs", "export {};");
    write(dir_ / "viewer" / "viewer.css", "body{}");
    write(dir_ / "viewer" / "logo.svg", "<svg/>");
    write(dir_ / "secret.txt", "outside the viewer folder");
    fs::create_symlink(dir_ / "secret.txt", dir_ / "viewer" / "link.txt");

    devserver::Options o;
    o.host = "127.0.0.1";
    o.port = 0;
    o.viewerDir = (dir_ / "viewer").string();
    o.ice = Json::parse(R"([{"urls":["stun:10.0.0.1:3478"]},
                            {"urls":["turn:10.0.0.1:3478"],"username":"u","credential":"c"}])");
    o.brands["acme"] = {"Acme Corp", "Call us"};
    o.brands["a/b"] = {"Slash", ""};
    o.devices["dev1"] = {"s3cret"};
    o.devices["dev2"] = {"other"};
    o.timing.keepalive = 100ms;
    server_ = std::make_unique<devserver::Server>(std::move(o));
    auto port = server_->listen();
    ASSERT_TRUE(port.ok()) << port.error().text();
    port_ = *port;
    thread_ = std::thread([this] { server_->run(); });
  }

  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

  std::unique_ptr<WsClient> agent(std::string* code = nullptr) {
    auto a = WsClient::dial(port_, "/ws?role=agent&mode=attended&host=PC1&os=windows%2Famd64");
    EXPECT_TRUE(a);
    if (!a) return nullptr;
    auto hello = a->next();
    EXPECT_TRUE(hello && hello->value("type", "") == "hello");
    if (code && hello) *code = hello->value("code", "");
    return a;
  }

  std::unique_ptr<WsClient> device(const std::string& id, const std::string& secret,
                                   unsigned* status = nullptr) {
    return WsClient::dial(port_,
                          "/ws?device=" + id +
                              "&host=PC1&mode=unattended&os=windows%2Famd64"
                              "&role=agent&secret=" +
                              secret,
                          status);
  }

  std::unique_ptr<WsClient> viewer(int receiveBuffer = 0) {
    auto v = WsClient::dial(port_, "/ws?role=viewer", nullptr, receiveBuffer);
    EXPECT_TRUE(v);
    return v;
  }

  // A viewer connected to the agent with that code; returns the request the agent received.
  Json request(WsClient& v, WsClient& a, const std::string& code, Json extra = Json::object()) {
    Json msg{{"type", "connect"}, {"code", code}};
    msg.update(extra);
    v.send(msg);
    auto req = a.next();
    EXPECT_TRUE(req && req->value("type", "") == "request") << (req ? req->dump() : "nothing");
    return req.value_or(Json::object());
  }

  fs::path dir_;
  std::unique_ptr<devserver::Server> server_;
  std::thread thread_;
  unsigned short port_ = 0;
};

TEST_F(DevServer, AttendedAgentsGetDistinctSixDigitCodes) {
  std::string c1, c2;
  auto a1 = agent(&c1);
  auto a2 = agent(&c2);
  ASSERT_EQ(c1.size(), 6u);
  EXPECT_TRUE(std::all_of(c1.begin(), c1.end(), ::isdigit));
  EXPECT_NE(c1, c2);
}

TEST_F(DevServer, RelaysRequestAcceptIceSignalAndEnd) {
  std::string code;
  auto a = agent(&code);
  auto v = viewer();
  Json req = request(*v, *a, code,
                     {{"from", "Tech"},
                      {"email", "t@example.org"},
                      {"org", "Acme"},
                      {"purpose", "support"},
                      {"relay_only", true},
                      {"notify", true},
                      {"ask", false},
                      {"policy", {{"block_tools", true}, {"block_files", false}}}});
  std::string sid = req.value("session", "");
  ASSERT_FALSE(sid.empty());
  EXPECT_TRUE(sid.find_first_not_of("0123456789abcdef") == std::string::npos) << sid;
  EXPECT_EQ(req["from"], "Tech");
  EXPECT_EQ(req["email"], "t@example.org");
  EXPECT_EQ(req["org"], "Acme");
  EXPECT_EQ(req["purpose"], "support");
  EXPECT_EQ(req["relay_only"], true);
  EXPECT_EQ(req["notify"], true);
  EXPECT_EQ(req["ask"], false);
  EXPECT_EQ(req["policy"],
            Json({{"block_tools", true}, {"block_files", false}, {"block_scripts", false}}));

  a->send({{"type", "accept"}, {"session", sid}});
  auto accepted = v->next();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(*accepted, Json({{"type", "accepted"}, {"session", sid}}));
  auto vice = v->next();
  ASSERT_TRUE(vice);
  EXPECT_EQ((*vice)["type"], "ice");
  EXPECT_EQ((*vice)["ice"].size(), 2u);
  EXPECT_EQ((*vice)["ice"][1]["username"], "u");
  auto aice = a->next();
  ASSERT_TRUE(aice);
  EXPECT_EQ((*aice)["type"], "ice");
  EXPECT_EQ((*aice)["session"], sid);
  EXPECT_EQ((*aice)["ice"], (*vice)["ice"]);

  Json offer{{"sdp", {{"type", "offer"}, {"sdp", "v=0\r\n"}}}};
  v->send({{"type", "signal"}, {"data", offer}});
  auto s1 = a->next();
  ASSERT_TRUE(s1);
  EXPECT_EQ(*s1, Json({{"type", "signal"}, {"session", sid}, {"data", offer}}));

  Json cand{{"candidate",
             {{"candidate", "candidate:1 1 udp 1 10.77.0.1 5000 typ host"},
              {"sdpMid", "0"},
              {"sdpMLineIndex", 0}}}};
  a->send({{"type", "signal"}, {"session", sid}, {"data", cand}});
  auto s2 = v->next();
  ASSERT_TRUE(s2);
  EXPECT_EQ(*s2, Json({{"type", "signal"}, {"data", cand}}));

  v->send({{"type", "end"}});
  auto ended = a->next();
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, Json({{"type", "ended"}, {"session", sid}}));
  // The session is gone: more signals go nowhere.
  v->send({{"type", "signal"}, {"data", offer}});
  EXPECT_TRUE(a->quiet());
}

TEST_F(DevServer, ConnectErrorsAndRejection) {
  std::string code;
  auto a = agent(&code);
  auto v = viewer();
  v->send({{"type", "connect"}, {"code", code == "000000" ? "000001" : "000000"}});
  EXPECT_EQ(v->next(), Json({{"type", "error"}, {"error", "unknown code"}}));
  v->send({{"type", "connect"}});
  EXPECT_EQ(v->next(), Json({{"type", "error"}, {"error", "unknown code"}}));
  v->send({{"type", "connect"}, {"device", "nope"}});
  EXPECT_EQ(v->next(), Json({{"type", "error"}, {"error", "unknown device"}}));
  v->send({{"type", "connect"}, {"device", "dev1"}});
  EXPECT_EQ(v->next(), Json({{"type", "error"}, {"error", "device offline"}}));

  // Values of the wrong type become the defaults, so the agent can still decode the request.
  Json req = request(*v, *a, code, {{"from", 5}, {"relay_only", "yes"}, {"policy", "none"}});
  EXPECT_EQ(req["from"], "");
  EXPECT_EQ(req["relay_only"], false);
  EXPECT_EQ(req["policy"]["block_files"], false);
  a->send({{"type", "reject"}, {"session", req["session"]}});
  EXPECT_EQ(v->next(), Json({{"type", "rejected"}}));
  // A late accept of the dropped session tells the agent to forget it.
  a->send({{"type", "accept"}, {"session", req["session"]}});
  EXPECT_EQ(a->next(), Json({{"type", "ended"}, {"session", req["session"]}}));
  EXPECT_TRUE(v->quiet());
}

TEST_F(DevServer, EndingsFromEitherSide) {
  std::string code;
  auto a = agent(&code);
  {
    // The agent ends the session.
    auto v = viewer();
    Json req = request(*v, *a, code);
    a->send({{"type", "accept"}, {"session", req["session"]}});
    ASSERT_EQ((*v->next())["type"], "accepted");
    a->next();  // ice
    a->send({{"type", "end"}, {"session", req["session"]}});
    v->next();  // ice
    EXPECT_EQ(v->next(), Json({{"type", "ended"}}));
  }
  {
    // The viewer disconnects, also while the agent is still asking for consent.
    auto v = viewer();
    Json req = request(*v, *a, code);
    v.reset();
    EXPECT_EQ(a->next(), Json({{"type", "ended"}, {"session", req["session"]}}));
  }
  {
    // The agent disconnects: its viewers are told, and its code is free again.
    auto v = viewer();
    request(*v, *a, code);
    a.reset();
    EXPECT_EQ(v->next(), Json({{"type", "ended"}}));
    v->send({{"type", "connect"}, {"code", code}});
    EXPECT_EQ(v->next(), Json({{"type", "error"}, {"error", "unknown code"}}));
  }
}

TEST_F(DevServer, OnlyTheOwningAgentSpeaksForASession) {
  std::string code;
  auto a = agent(&code);
  auto other = agent();
  auto v = viewer();
  Json req = request(*v, *a, code);
  std::string sid = req["session"];
  other->send({{"type", "accept"}, {"session", sid}});
  other->send({{"type", "signal"}, {"session", sid}, {"data", {{"x", 1}}}});
  other->send({{"type", "end"}, {"session", sid}});
  EXPECT_TRUE(v->quiet());
  // The real agent's accept still works.
  a->send({{"type", "accept"}, {"session", sid}});
  EXPECT_EQ(v->next(), Json({{"type", "accepted"}, {"session", sid}}));
}

TEST_F(DevServer, ViewerSignalsBeforeAcceptAreDropped) {
  std::string code;
  auto a = agent(&code);
  auto v = viewer();
  request(*v, *a, code);
  v->send({{"type", "signal"}, {"data", {{"sdp", {{"type", "offer"}, {"sdp", ""}}}}}});
  EXPECT_TRUE(a->quiet());
}

TEST_F(DevServer, UnattendedDevices) {
  unsigned status = 0;
  EXPECT_FALSE(device("dev1", "wrong", &status));
  EXPECT_EQ(status, 403u);
  EXPECT_FALSE(device("dev1", "s3cre", &status));
  EXPECT_EQ(status, 403u);
  EXPECT_FALSE(device("dev1", "", &status));
  EXPECT_EQ(status, 403u);
  EXPECT_FALSE(device("ghost", "s3cret", &status));
  EXPECT_EQ(status, 403u);
  EXPECT_FALSE(device("dev2", "s3cret", &status));
  EXPECT_EQ(status, 403u);

  auto d = device("dev1", "s3cret");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->next(), Json({{"type", "hello"}}));

  // A viewer reaches the device by its id.
  auto v = viewer();
  v->send({{"type", "connect"}, {"device", "dev1"}, {"ask", true}});
  auto req = d->next();
  ASSERT_TRUE(req);
  EXPECT_EQ((*req)["type"], "request");
  EXPECT_EQ((*req)["ask"], true);

  // Reports are kept for the admin endpoint and shown to the device's viewers.
  Json netinfo{{"type", "netinfo"},
               {"nets",
                {{{"name", "eth0"},
                  {"mac", "aa:bb:cc:dd:ee:ff"},
                  {"ip", "10.0.0.2"},
                  {"bcast", "10.0.0.255"},
                  {"wired", true}}}}};
  d->send(netinfo);
  d->send({{"type", "ping"}});
  EXPECT_EQ(v->next(), netinfo);
  auto list = httpRequest(port_, http::verb::get, "/api/devices/dev1/messages");
  EXPECT_EQ(list.status, 200u);
  EXPECT_EQ(Json::parse(list.body), Json::array({netinfo}));
}

TEST_F(DevServer, AdminExecWolAndRevoke) {
  auto d = device("dev1", "s3cret");
  ASSERT_TRUE(d);
  d->next();  // hello

  auto r = httpRequest(port_, http::verb::post, "/api/devices/dev1/exec",
                       R"({"id":"t1","shell":"sh","script":"echo hi","timeout":5})");
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(d->next(), Json({{"type", "exec"},
                             {"id", "t1"},
                             {"shell", "sh"},
                             {"script", "echo hi"},
                             {"timeout", 5}}));
  d->send({{"type", "exec_started"}, {"id", "t1"}});
  d->send({{"type", "exec_result"}, {"id", "t1"}, {"exit", 0}, {"output", "hi\n"}});

  r = httpRequest(port_, http::verb::post, "/api/devices/dev1/wol",
                  R"({"id":"w1","macs":["aa:bb:cc:dd:ee:ff"]})");
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(d->next(),
            Json({{"type", "wol"}, {"id", "w1"}, {"macs", Json::array({"aa:bb:cc:dd:ee:ff"})}}));
  d->send({{"type", "wol_result"}, {"id", "w1"}, {"sent", 1}});

  // Messages arrive asynchronously: poll like the e2e tests do.
  Json list;
  for (int i = 0; i < 50; ++i) {
    list = Json::parse(httpRequest(port_, http::verb::get, "/api/devices/dev1/messages").body);
    if (list.size() == 3) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["type"], "exec_started");
  EXPECT_EQ(list[1]["output"], "hi\n");
  EXPECT_EQ(list[2]["type"], "wol_result");

  struct Case {
    http::verb verb;
    std::string target, body;
    unsigned status;
  } cases[] = {
      {http::verb::post, "/api/devices/dev1/exec", "not json", 400},
      {http::verb::post, "/api/devices/dev1/exec", R"({"id":1})", 400},
      {http::verb::post, "/api/devices/dev1/wol", R"({"id":"w","macs":"x"})", 400},
      {http::verb::post, "/api/devices/ghost/exec", R"({"id":"t"})", 404},
      {http::verb::post, "/api/devices/dev2/exec", R"({"id":"t"})", 409},
      {http::verb::get, "/api/devices/dev1/exec", "", 405},
      {http::verb::post, "/api/devices/dev1/unknown", "", 404},
  };
  for (const auto& c : cases)
    EXPECT_EQ(httpRequest(port_, c.verb, c.target, c.body).status, c.status) << c.target << c.body;

  r = httpRequest(port_, http::verb::post, "/api/devices/dev1/revoke");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(d->next(), Json({{"type", "revoked"}}));
  unsigned status = 0;
  EXPECT_FALSE(device("dev1", "s3cret", &status));
  EXPECT_EQ(status, 403u);
  EXPECT_EQ(httpRequest(port_, http::verb::post, "/api/devices/dev1/revoke").status, 404u);
}

TEST_F(DevServer, DeviceDialingAgainReplacesItsOldConnection) {
  auto d1 = device("dev1", "s3cret");
  ASSERT_TRUE(d1);
  d1->next();
  auto d2 = device("dev1", "s3cret");
  ASSERT_TRUE(d2);
  EXPECT_EQ(d2->next(), Json({{"type", "hello"}}));
  EXPECT_TRUE(d1->closes());
  auto r = httpRequest(port_, http::verb::post, "/api/devices/dev1/exec", R"({"id":"x"})");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ((*d2->next())["type"], "exec");
}

TEST_F(DevServer, KeepaliveReachesIdleAgents) {
  auto a = agent();
  // Two in a row, with nothing else in between.
  for (int i = 0; i < 2; ++i) {
    auto m = a->recv(5s);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, Json({{"type", "keepalive"}}));
  }
}

TEST_F(DevServer, BrandEndpoint) {
  auto r = httpRequest(port_, http::verb::get, "/api/b/acme");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.contentType, "application/json");
  EXPECT_EQ(Json::parse(r.body), Json({{"name", "Acme Corp"}, {"message", "Call us"}}));
  r = httpRequest(port_, http::verb::get, "/api/b/a%2Fb");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(Json::parse(r.body)["name"], "Slash");
  EXPECT_EQ(httpRequest(port_, http::verb::get, "/api/b/a/b").status, 404u);
  EXPECT_EQ(httpRequest(port_, http::verb::get, "/api/b/nobody").status, 404u);
  EXPECT_EQ(httpRequest(port_, http::verb::get, "/api/b/").status, 404u);
}

TEST_F(DevServer, StaticFiles) {
  struct Case {
    std::string target;
    unsigned status;
    std::string type;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/index.html", 200, "text/html; charset=utf-8"},
      {"/js/main.js", 200, "text/javascript; charset=utf-8"},
      {"/js/mod.mjs", 200, "text/javascript; charset=utf-8"},
      {"/viewer.css", 200, "text/css; charset=utf-8"},
      {"/logo.svg", 200, "image/svg+xml"},
      {"/js/", 404, ""},
      {"/missing.js", 404, ""},
      {"/../secret.txt", 400, ""},
      {"/js/../../secret.txt", 400, ""},
      {"/%2e%2e/secret.txt", 400, ""},
      {"/..%2fsecret.txt", 400, ""},
      {"/js/..%5c..%5csecret.txt", 400, ""},
      {"/link.txt", 404, ""},  // a symbolic link that leads outside
      {"/index.html%00.js", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = httpRequest(port_, http::verb::get, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (!c.type.empty()) {
      EXPECT_EQ(r.contentType, c.type) << c.target;
    }
    EXPECT_EQ(r.body.find("outside the viewer"), std::string::npos) << c.target;
  }
  EXPECT_EQ(httpRequest(port_, http::verb::get, "/").body, "<!doctype html><title>viewer</title>");
  EXPECT_EQ(httpRequest(port_, http::verb::post, "/index.html").status, 405u);
}

TEST_F(DevServer, BadInputIsIgnoredAndHugeMessagesClose) {
  std::string code;
  auto a = agent(&code);
  auto v = viewer();
  for (const char* junk : {"not json", "[1,2]", "{\"type\":5}", "{\"type\":\"signal\"}", "",
                           "{\"type\":\"connect\",\"code\":123456}"})
    v->sendRaw(junk);
  a->sendRaw("{{{");
  a->sendRaw("{\"type\":\"accept\",\"session\":[1]}");
  EXPECT_TRUE(v->next(200ms).has_value());  // the numeric code is "unknown code"
  // Both still work.
  request(*v, *a, code);

  auto big = viewer();
  big->sendRaw(std::string((16u << 20) + 1, 'x'));
  EXPECT_TRUE(big->closes());
  // The server goes on serving.
  std::string code2;
  auto a2 = agent(&code2);
  EXPECT_EQ(code2.size(), 6u);
  EXPECT_EQ(httpRequest(port_, http::verb::get, "/api/b/acme").status, 200u);
}

// A viewer that reads nothing while signals to it pile up in the server, then ends its side of
// the link: with a message still being written to it, the server drops the rest, ends the
// session and goes on serving.
TEST_F(DevServer, ViewerGoneWhileAWriteToItIsInFlight) {
  std::string code;
  auto a = agent(&code);
  auto v = viewer(64 << 10);
  ASSERT_TRUE(a && v);
  std::string sid = request(*v, *a, code)["session"];
  a->send({{"type", "accept"}, {"session", sid}});
  ASSERT_EQ(a->next()->value("type", ""), "ice");
  // More than the viewer's receive buffer and the server's largest send buffer (4 MB) hold: the
  // last write stays in flight.
  const std::string chunk(3u << 20, 's');
  for (int i = 0; i < 3; ++i)
    a->send({{"type", "signal"}, {"session", sid}, {"data", {{"sdp", chunk}}}});
  // The server handles the agent's messages in order: the answer to a stale accept shows that
  // every signal before it has been handed to the viewer's link.
  a->send({{"type", "accept"}, {"session", "0"}});
  ASSERT_EQ(a->next(5s), Json({{"type", "ended"}, {"session", "0"}}));
  v->halfClose();
  EXPECT_EQ(a->next(5s), Json({{"type", "ended"}, {"session", sid}}));
  std::string code2;
  auto a2 = agent(&code2);
  EXPECT_EQ(code2.size(), 6u);
}

TEST_F(DevServer, UpgradeRefusals) {
  unsigned status = 0;
  EXPECT_FALSE(WsClient::dial(port_, "/ws?role=nobody", &status));
  EXPECT_EQ(status, 400u);
  EXPECT_FALSE(WsClient::dial(port_, "/other?role=viewer", &status));
  EXPECT_EQ(status, 404u);
  EXPECT_EQ(httpRequest(port_, http::verb::get, "/ws?role=viewer").status, 400u);
}

TEST(DevServerOptions, DurationsQueriesAndFlags) {
  using devserver::parseDuration;
  EXPECT_EQ(parseDuration("200ms"), 200ms);
  EXPECT_EQ(parseDuration("1.5s"), 1500ms);
  EXPECT_EQ(parseDuration("1m30s"), 90000ms);
  EXPECT_EQ(parseDuration("0"), 0ms);
  for (const char* bad : {"", "5", "ms", "5x", "-1s", "1s2"})
    EXPECT_FALSE(parseDuration(bad)) << bad;

  auto q = devserver::parseQuery("role=agent&os=windows%2Famd64&host=My+PC&secret=a%26b&bad=%zz");
  EXPECT_EQ(q["role"], "agent");
  EXPECT_EQ(q["os"], "windows/amd64");
  EXPECT_EQ(q["host"], "My PC");
  EXPECT_EQ(q["secret"], "a&b");
  EXPECT_FALSE(q.count("bad"));
  EXPECT_FALSE(devserver::percentDecode("%4", false));

  auto o = devserver::parseArgs({"-listen", "10.77.0.1:0", "-keepalive", "200ms", "-v"});
  ASSERT_TRUE(o.ok()) << o.error().text();
  EXPECT_EQ(o->host, "10.77.0.1");
  EXPECT_EQ(o->port, 0);
  EXPECT_EQ(o->timing.keepalive, 200ms);
  EXPECT_TRUE(o->verbose);
  EXPECT_FALSE(devserver::parseArgs({"-listen", "nowhere"}).ok());
  EXPECT_FALSE(devserver::parseArgs({"-ice", "/nonexistent/ice.json"}).ok());
  EXPECT_FALSE(devserver::parseArgs({"-bogus"}).ok());
}

}  // namespace
