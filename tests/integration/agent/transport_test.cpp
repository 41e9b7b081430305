// The link's transport: the proxy from the environment and TLS with the system's trust.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <filesystem>
#include <thread>

#include "agent/agent.h"
#include "agent/ws.h"
#include "support/ws_server.h"

using namespace std::chrono_literals;
namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

namespace {

// Restores an environment variable when the test ends.
struct EnvVar {
  std::string name;
  std::optional<std::string> old;
  EnvVar(std::string n, const std::string& v) : name(std::move(n)) {
    if (const char* o = getenv(name.c_str())) old = o;
    setenv(name.c_str(), v.c_str(), 1);
  }
  ~EnvVar() {
    if (old)
      setenv(name.c_str(), old->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
};

// A CONNECT proxy that records the tunnels it was asked for and relays their bytes.
class ConnectProxy {
 public:
  ConnectProxy() : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket s(ioc_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec || stop_) return;
        std::thread([this, s = std::move(s)]() mutable { serve(std::move(s)); }).detach();
      }
    });
  }
  ~ConnectProxy() {
    stop_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> tunnels() {
    std::lock_guard lk(mu_);
    return tunnels_;
  }

 private:
  void serve(tcp::socket client) {
    net::streambuf buf;
    boost::system::error_code ec;
    net::read_until(client, buf, "\r\n\r\n", ec);
    if (ec) return;
    std::string head(net::buffers_begin(buf.data()), net::buffers_end(buf.data()));
    std::string line = head.substr(0, head.find("\r\n"));
    if (line.rfind("CONNECT ", 0) != 0) return;
    std::string target = line.substr(8, line.find(' ', 8) - 8);
    {
      std::lock_guard lk(mu_);
      tunnels_.push_back(target);
    }
    auto colon = target.rfind(':');
    tcp::socket upstream(client.get_executor());
    tcp::resolver r(client.get_executor());
    net::connect(upstream, r.resolve(target.substr(0, colon), target.substr(colon + 1)), ec);
    if (ec) return;
    net::write(client, net::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), ec);
    auto pump = [](tcp::socket& from, tcp::socket& to) {
      char b[4096];
      boost::system::error_code e;
      for (;;) {
        size_t n = from.read_some(net::buffer(b), e);
        if (e) break;
        net::write(to, net::buffer(b, n), e);
        if (e) break;
      }
      to.shutdown(tcp::socket::shutdown_both, e);
    };
    std::thread t([&] { pump(client, upstream); });
    pump(upstream, client);
    t.join();
  }

  net::io_context ioc_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> tunnels_;
};

TEST(Transport, ProxyFromTheEnvironmentUnlessBypassed) {
  testsupport::WsServer server;
  server.setGreeting(R"({"type":"hello","code":"111222"})");
  ConnectProxy proxy;
  EnvVar http("HTTP_PROXY", proxy.url());
  EnvVar https("HTTPS_PROXY", proxy.url());
  EnvVar none("NO_PROXY", "example.invalid");
  std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws?role=agent";
  {
    auto d = agent::WsConn::dial(url, 3s);
    ASSERT_TRUE(d.conn) << d.err.text();
    auto m = d.conn->read(2s);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, R"({"type":"hello","code":"111222"})");
  }
  ASSERT_EQ(proxy.tunnels().size(), 1u);
  EXPECT_EQ(proxy.tunnels()[0], "127.0.0.1:" + std::to_string(server.port()));

  EnvVar bypass("NO_PROXY", "localhost,127.0.0.1");
  auto d = agent::WsConn::dial(url, 3s);
  ASSERT_TRUE(d.conn) << d.err.text();
  EXPECT_EQ(proxy.tunnels().size(), 1u);
}

// A TCP server that reads the upgrade request and then answers it with nothing, with bytes that
// are no HTTP, or by closing the connection.
class RawServer {
 public:
  enum class Reply { Silent, Garbage, Close };
  explicit RawServer(Reply r)
      : reply_(r), acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      for (;;) {
        auto s = std::make_shared<tcp::socket>(ioc_);
        boost::system::error_code ec;
        acceptor_.accept(*s, ec);
        if (ec || stop_) return;
        net::streambuf buf;
        net::read_until(*s, buf, "\r\n\r\n", ec);
        if (reply_ == Reply::Garbage)
          net::write(*s, net::buffer(std::string("garbage\r\n\r\n")), ec);
        if (reply_ == Reply::Silent) {
          std::lock_guard lk(mu_);
          held_.push_back(s);  // kept open, unanswered
        }
      }
    });
  }
  ~RawServer() {
    stop_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  int port() const { return port_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }

 private:
  Reply reply_;
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::shared_ptr<tcp::socket>> held_;
};

// A dial that fails before any HTTP answer reports why, never an HTTP status it did not get.
TEST(Transport, DialFailuresBeforeAnAnswerReportTheirCause) {
  {
    RawServer silent(RawServer::Reply::Silent);
    auto start = std::chrono::steady_clock::now();
    auto d = agent::WsConn::dial(silent.url(), 300ms);
    EXPECT_FALSE(d.conn);
    EXPECT_EQ(d.err.text(), "dial: i/o timeout");
    EXPECT_EQ(d.httpStatus, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  for (auto r : {RawServer::Reply::Garbage, RawServer::Reply::Close}) {
    RawServer server(r);
    auto d = agent::WsConn::dial(server.url(), 3s);
    EXPECT_FALSE(d.conn);
    EXPECT_EQ(d.httpStatus, 0);
    EXPECT_EQ(d.err.text().rfind("dial: ", 0), 0u) << d.err.text();
    EXPECT_EQ(d.err.text().find("HTTP"), std::string::npos) << d.err.text();
  }
  int closedPort;
  {
    net::io_context io;
    tcp::acceptor a(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    closedPort = a.local_endpoint().port();
  }
  auto d = agent::WsConn::dial("ws://127.0.0.1:" + std::to_string(closedPort) + "/ws", 3s);
  EXPECT_FALSE(d.conn);
  EXPECT_EQ(d.err.text(), "dial: connection refused");
  // A real refusal still names its status.
  testsupport::WsServer refusing;
  refusing.setAnswer(testsupport::WsServer::Answer::Refuse403);
  auto r = agent::WsConn::dial("ws://127.0.0.1:" + std::to_string(refusing.port()) + "/ws", 3s);
  EXPECT_EQ(r.httpStatus, 403);
  EXPECT_EQ(r.err.text(), "websocket: bad handshake (HTTP 403)");
}

// The handshake time-out as the person sees it: the connection-lost status with its text.
TEST(Transport, HandshakeTimeOutIsReportedWithItsText) {
  RawServer silent(RawServer::Reply::Silent);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> statuses;
  agent::Config cfg;
  cfg.Server = "http://127.0.0.1:" + std::to_string(silent.port());
  cfg.Mode = agent::kAttended;
  cfg.OnStatus = [&](const std::string& t) {
    std::lock_guard lk(mu);
    statuses.push_back(t);
    cv.notify_all();
  };
  agent::Timing t;
  t.handshake = 200ms;
  t.backoffStart = 5s;
  auto a = agent::Agent::create(cfg, t);
  std::thread run([a] { a->Run(); });
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 3s, [&] { return !statuses.empty(); }));
  }
  a->Stop();
  run.join();
  std::lock_guard lk(mu);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses[0], "Connection lost (dial: i/o timeout). Reconnecting\xE2\x80\xA6");
}

// A one-connection wss server with a certificate signed by a test authority.
class TlsServer {
 public:
  TlsServer(const std::string& cert, const std::string& key)
      : ctx_(net::ssl::context::tls_server),
        acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    ctx_.use_certificate_chain_file(cert);
    ctx_.use_private_key_file(key, net::ssl::context::pem);
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      for (int i = 0; i < 3; i++) {
        tcp::socket s(ioc_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec) return;
        beast::websocket::stream<net::ssl::stream<tcp::socket>> ws(std::move(s), ctx_);
        ws.next_layer().handshake(net::ssl::stream_base::server, ec);
        if (ec) continue;
        ws.accept(ec);
        if (ec) continue;
        ws.text(true);
        ws.write(net::buffer(std::string(R"({"type":"hello","code":"333444"})")), ec);
        beast::flat_buffer b;
        ws.read(b, ec);
      }
    });
  }
  ~TlsServer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  net::io_context ioc_;
  net::ssl::context ctx_;
  tcp::acceptor acceptor_;
  int port_;
  std::thread thread_;
};

TEST(Transport, TlsTrustsOnlyTheConfiguredAuthority) {
  auto dir = std::filesystem::temp_directory_path() / ("orvane-tls-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string d = dir.string();
  std::string cmd = "cd " + d +
                    " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem "
                    "-subj /CN=OrvaneTestCA -days 2"
                    " -addext basicConstraints=critical,CA:TRUE -addext "
                    "keyUsage=critical,keyCertSign >/dev/null 2>&1"
                    " && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj "
                    "/CN=127.0.0.1 >/dev/null 2>&1"
                    " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf"
                    " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                    "-out srv.pem -days 2"
                    " -extfile ext.cnf >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "openssl could not make the test certificates";

  TlsServer server(d + "/srv.pem", d + "/srv.key");
  std::string url = "wss://127.0.0.1:" + std::to_string(server.port()) + "/ws";
  {
    EnvVar trust("SSL_CERT_FILE", d + "/ca.pem");
    auto ok = agent::WsConn::dial(url, 5s);
    ASSERT_TRUE(ok.conn) << ok.err.text();
    auto m = ok.conn->read(2s);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, R"({"type":"hello","code":"333444"})");
  }
  {
    EnvVar trust("SSL_CERT_FILE", d + "/srv.csr");  // not the authority: nothing trusted
    auto bad = agent::WsConn::dial(url, 5s);
    EXPECT_FALSE(bad.conn);
  }
  {
    // A trusted certificate that names another host (127.0.0.1, dialled as localhost).
    EnvVar trust("SSL_CERT_FILE", d + "/ca.pem");
    auto other =
        agent::WsConn::dial("wss://localhost:" + std::to_string(server.port()) + "/ws", 5s);
    EXPECT_FALSE(other.conn);
    EXPECT_NE(other.err.text().find("certificate verify failed"), std::string::npos)
        << other.err.text();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
