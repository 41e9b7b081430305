#include "server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <iterator>
#include <optional>
#include <string>

#include "files.h"
#include "hub.h"
#include "urls.h"
#include "util/log.h"

namespace devserver {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr std::size_t kMaxMessage = 16u << 20;     // larger WebSocket messages close the link
constexpr std::size_t kMaxQueued = 64u << 20;      // a peer that reads nothing is dropped
constexpr std::size_t kMaxRequestBody = 1u << 20;  // admin bodies
constexpr const char* kServerName = "orvane-devserver";

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

}  // namespace

struct Server::Impl {
  explicit Impl(Options o)
      : opts(std::move(o)),
        hub(std::move(opts.brands), std::move(opts.ice), std::move(opts.devices)),
        acceptor(ioc),
        keepaliveTimer(ioc) {}

  void accept();
  void armKeepalive();

  Options opts;
  net::io_context ioc{1};
  Hub hub;
  tcp::acceptor acceptor;
  net::steady_timer keepaliveTimer;
  std::optional<net::signal_set> signals;
};

namespace {

// One upgraded connection: an agent or a viewer.
class WsSession : public Peer, public std::enable_shared_from_this<WsSession> {
 public:
  enum class Role { agent, viewer };

  WsSession(Server::Impl& srv, beast::tcp_stream&& stream, Role role)
      : srv_(srv), ws_(std::move(stream)), role_(role) {}

  void start(http::request<http::string_body> req, std::string mode, std::string device,
             std::string secret) {
    req_ = std::move(req);
    mode_ = std::move(mode);
    device_ = std::move(device);
    secret_ = std::move(secret);
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(15);
    t.idle_timeout = srv_.opts.timing.idle;
    t.keep_alive_pings = true;
    ws_.set_option(t);
    ws_.read_message_max(kMaxMessage);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, kServerName); }));
    ws_.async_accept(req_,
                     [self = shared_from_this()](beast::error_code ec) { self->onAccept(ec); });
  }

  void send(std::string text) override {
    if (dead_ || closeStarted_) return;
    if (queued_ + text.size() > kMaxQueued) {
      util::log("peer {} reads too slowly; dropping it", id_);
      kill();
      return;
    }
    queued_ += text.size();
    out_.push_back(std::move(text));
    if (!writing_) doWrite();
  }

  void close() override {
    closing_ = true;
    if (!writing_) doClose();
  }

 private:
  void onAccept(beast::error_code ec) {
    req_ = {};
    if (ec) return;
    if (role_ == Role::agent) {
      auto id = srv_.hub.agentJoined(shared_from_this(), mode_, device_, secret_);
      secret_.clear();
      if (!id) {
        // Revoked between the upgrade request and its answer.
        close();
        return;
      }
      id_ = *id;
    } else {
      id_ = srv_.hub.viewerJoined(shared_from_this());
    }
    joined_ = true;
    doRead();
  }

  void doRead() {
    ws_.async_read(
        buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec) {
      if (ec == websocket::error::message_too_big) util::log("peer {}: message too big", id_);
      leave();
      kill();
      return;
    }
    std::string text = beast::buffers_to_string(buf_.data());
    buf_.consume(buf_.size());
    if (joined_) {
      if (role_ == Role::agent)
        srv_.hub.agentMessage(id_, text);
      else
        srv_.hub.viewerMessage(id_, text);
    }
    doRead();
  }

  void leave() {
    if (!joined_) return;
    joined_ = false;
    if (role_ == Role::agent)
      srv_.hub.agentLeft(id_);
    else
      srv_.hub.viewerLeft(id_);
  }

  void doWrite() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(
        net::buffer(out_.front()),
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onWrite(ec); });
  }

  void onWrite(beast::error_code ec) {
    writing_ = false;
    queued_ -= out_.front().size();
    out_.pop_front();
    if (ec) {
      kill();
      return;
    }
    if (!out_.empty() && !dead_)
      doWrite();
    else if (closing_)
      doClose();
  }

  void doClose() {
    if (closeStarted_ || dead_) return;
    closeStarted_ = true;
    ws_.async_close(websocket::close_code::normal,
                    [self = shared_from_this()](beast::error_code) {});
  }

  // Drops the connection at once; the pending read then fails and leaves the hub. A message
  // being written stays queued until its write completes: the stream reads it until then, and
  // onWrite takes it off the queue.
  void kill() {
    if (dead_) return;
    dead_ = true;
    out_.erase(writing_ ? std::next(out_.begin()) : out_.begin(), out_.end());
    queued_ = writing_ ? out_.front().size() : 0;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  Server::Impl& srv_;
  websocket::stream<beast::tcp_stream> ws_;
  Role role_;
  http::request<http::string_body> req_;
  std::string mode_, device_, secret_;
  beast::flat_buffer buf_;
  std::deque<std::string> out_;
  std::size_t queued_ = 0;
  bool writing_ = false, closing_ = false, closeStarted_ = false, dead_ = false, joined_ = false;
  PeerId id_ = 0;
};

// One HTTP connection: requests until it closes or is upgraded.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(Server::Impl& srv, tcp::socket&& sock) : srv_(srv), stream_(std::move(sock)) {}

  void run() { doRead(); }

 private:
  void doRead() {
    parser_.emplace();
    parser_->header_limit(64 * 1024);
    parser_->body_limit(kMaxRequestBody);
    stream_.expires_after(srv_.opts.timing.httpRequest);
    http::async_read(
        stream_, buf_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec == http::error::body_limit)
      return sendText(http::status::payload_too_large, "too large\n", false);
    if (ec) return shutdown();
    http::request<http::string_body> req = parser_->release();
    if (websocket::is_upgrade(req)) return upgrade(std::move(req));
    route(req);
  }

  void upgrade(http::request<http::string_body> req) {
    auto [path, query] = splitTarget(view(req.target()));
    // Only the path: the query may hold a device secret.
    util::log("upgrade {}", std::string(path));
    if (path != "/ws") return sendText(http::status::not_found, "not found\n", false);
    auto q = parseQuery(query);
    std::string role = q["role"];
    WsSession::Role r;
    if (role == "agent") {
      r = WsSession::Role::agent;
      if (!srv_.hub.agentAllowed(q["mode"], q["device"], q["secret"]))
        return sendText(http::status::forbidden, "forbidden\n", false);
    } else if (role == "viewer") {
      r = WsSession::Role::viewer;
    } else {
      return sendText(http::status::bad_request, "unknown role\n", false);
    }
    stream_.expires_never();
    auto ws = std::make_shared<WsSession>(srv_, std::move(stream_), r);
    ws->start(std::move(req), q["mode"], q["device"], q["secret"]);
  }

  bool adminAllowed() {
    beast::error_code ec1, ec2;
    auto remote = stream_.socket().remote_endpoint(ec1);
    auto local = stream_.socket().local_endpoint(ec2);
    if (ec1 || ec2) return false;
    return remote.address().is_loopback() || remote.address() == local.address();
  }

  void route(const http::request<http::string_body>& req) {
    keepAlive_ = req.keep_alive();
    auto [rawPath, query] = splitTarget(view(req.target()));
    std::string path(rawPath);
    util::log("{} {}", std::string(req.method_string()), path);
    bool get = req.method() == http::verb::get || req.method() == http::verb::head;
    head_ = req.method() == http::verb::head;

    if (path.rfind("/api/", 0) == 0) {
      if (path.rfind("/api/b/", 0) == 0) {
        std::string raw = path.substr(7);
        if (!get) return sendText(http::status::method_not_allowed, "method not allowed\n");
        auto slug = percentDecode(raw, false);
        if (raw.empty() || raw.find('/') != std::string::npos || !slug)
          return sendText(http::status::not_found, "not found\n");
        return sendReply(srv_.hub.brand(*slug));
      }
      if (path.rfind("/api/devices/", 0) == 0) {
        std::string rest = path.substr(13);
        auto slash = rest.find('/');
        if (slash == std::string::npos) return sendText(http::status::not_found, "not found\n");
        auto device = percentDecode(rest.substr(0, slash), false);
        std::string action = rest.substr(slash + 1);
        if (!device) return sendText(http::status::not_found, "not found\n");
        if (!adminAllowed()) return sendText(http::status::forbidden, "forbidden\n");
        bool post = req.method() == http::verb::post;
        if (action == "messages") {
          if (!get) return sendText(http::status::method_not_allowed, "method not allowed\n");
          return sendReply(srv_.hub.messages(*device));
        }
        if (action == "exec" || action == "wol" || action == "revoke") {
          if (!post) return sendText(http::status::method_not_allowed, "method not allowed\n");
          if (action == "exec") return sendReply(srv_.hub.exec(*device, req.body()));
          if (action == "wol") return sendReply(srv_.hub.wol(*device, req.body()));
          return sendReply(srv_.hub.revoke(*device));
        }
      }
      return sendText(http::status::not_found, "not found\n");
    }
    if (path == "/ws") return sendText(http::status::bad_request, "WebSocket upgrade expected\n");
    if (!get) return sendText(http::status::method_not_allowed, "method not allowed\n");

    auto file = resolveStatic(srv_.opts.viewerDir, path);
    if (!file) {
      if (file.error().text() == "bad path")
        return sendText(http::status::bad_request, "bad path\n");
      return sendText(http::status::not_found, "not found\n");
    }
    http::file_body::value_type body;
    beast::error_code ec;
    body.open(file->c_str(), beast::file_mode::scan, ec);
    if (ec) return sendText(http::status::not_found, "not found\n");
    auto size = body.size();
    auto type = mimeType(*file);
    if (head_) {
      http::response<http::empty_body> res{http::status::ok, 11};
      res.set(http::field::server, kServerName);
      res.set(http::field::content_type, type);
      res.set(http::field::cache_control, "no-cache");
      res.content_length(size);
      res.keep_alive(keepAlive_);
      return write(std::move(res));
    }
    http::response<http::file_body> res{std::piecewise_construct, std::make_tuple(std::move(body)),
                                        std::make_tuple(http::status::ok, 11)};
    res.set(http::field::server, kServerName);
    res.set(http::field::content_type, type);
    res.set(http::field::cache_control, "no-cache");
    res.content_length(size);
    res.keep_alive(keepAlive_);
    write(std::move(res));
  }

  void sendReply(const Reply& r) {
    http::response<http::string_body> res{static_cast<http::status>(r.status), 11};
    res.set(http::field::server, kServerName);
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-cache");
    res.body() = head_ ? std::string() : util::dumpJson(r.body);
    res.prepare_payload();
    res.keep_alive(keepAlive_);
    write(std::move(res));
  }

  void sendText(http::status status, std::string text, bool keepAlive = true) {
    http::response<http::string_body> res{status, 11};
    res.set(http::field::server, kServerName);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = head_ ? std::string() : std::move(text);
    res.prepare_payload();
    res.keep_alive(keepAlive && keepAlive_);
    write(std::move(res));
  }

  template <class Body>
  void write(http::response<Body>&& res) {
    auto sp = std::make_shared<http::response<Body>>(std::move(res));
    http::async_write(stream_, *sp,
                      [self = shared_from_this(), sp](beast::error_code ec, std::size_t) {
                        if (ec) return self->shutdown();
                        if (sp->need_eof()) return self->shutdown();
                        self->doRead();
                      });
  }

  void shutdown() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
  }

  Server::Impl& srv_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool keepAlive_ = false;
  bool head_ = false;
};

}  // namespace

void Server::Impl::accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket sock) {
    if (!acceptor.is_open()) return;
    if (!ec) {
      // Signalling is small request/answer traffic: Nagle plus delayed ACKs would add ~40 ms
      // to every message that leaves in more than one segment.
      beast::error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      std::make_shared<HttpSession>(*this, std::move(sock))->run();
    }
    accept();
  });
}

void Server::Impl::armKeepalive() {
  keepaliveTimer.expires_after(opts.timing.keepalive);
  keepaliveTimer.async_wait([this](beast::error_code ec) {
    if (ec) return;
    hub.keepalive();
    armKeepalive();
  });
}

Server::Server(Options opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}

Server::~Server() = default;

util::Result<unsigned short> Server::listen() {
  try {
    tcp::resolver resolver(impl_->ioc);
    auto results = resolver.resolve(impl_->opts.host, std::to_string(impl_->opts.port),
                                    tcp::resolver::passive | tcp::resolver::numeric_service);
    if (results.empty()) return util::fail("listen: no address for " + impl_->opts.host);
    tcp::endpoint ep = *results.begin();
    auto& a = impl_->acceptor;
    a.open(ep.protocol());
    a.set_option(net::socket_base::reuse_address(true));
    a.bind(ep);
    a.listen(net::socket_base::max_listen_connections);
    return a.local_endpoint().port();
  } catch (const std::exception& e) {
    return util::fail(std::string("listen: ") + e.what());
  }
}

void Server::stopOnSignals() {
  impl_->signals.emplace(impl_->ioc, SIGINT, SIGTERM);
  impl_->signals->async_wait([this](beast::error_code ec, int) {
    if (!ec) impl_->ioc.stop();
  });
}

void Server::run() {
  impl_->accept();
  impl_->armKeepalive();
  impl_->ioc.run();
}

void Server::stop() { impl_->ioc.stop(); }

}  // namespace devserver
