#include "support/ws_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace testsupport {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

struct WsServer::Impl {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread acceptThread;
  std::mutex mu;
  std::condition_variable cv;
  Answer answer = Answer::Accept;
  std::string greeting;
  std::vector<Dial> dials;
  std::vector<std::string> received;
  std::vector<std::shared_ptr<websocket::stream<tcp::socket>>> conns;
  std::vector<std::thread> threads;
  std::mutex writeMu;
  bool stopping = false;

  void serve(tcp::socket sock) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    beast::error_code ec;
    http::read(sock, buf, req, ec);
    if (ec) return;
    Answer a;
    std::string greet;
    {
      std::lock_guard lk(mu);
      dials.push_back({std::chrono::steady_clock::now(), std::string(req.target())});
      a = answer;
      greet = greeting;
      cv.notify_all();
    }
    if (a == Answer::Drop) {
      sock.close(ec);
      return;
    }
    if (a == Answer::Refuse403) {
      http::response<http::string_body> res{http::status::forbidden, req.version()};
      res.body() = "device removed";
      res.prepare_payload();
      http::write(sock, res, ec);
      sock.close(ec);
      return;
    }
    auto ws = std::make_shared<websocket::stream<tcp::socket>>(std::move(sock));
    ws->accept(req, ec);
    if (ec) return;
    {
      std::lock_guard lk(mu);
      conns.push_back(ws);
    }
    if (!greet.empty()) {
      std::lock_guard wl(writeMu);
      ws->write(net::buffer(greet), ec);
    }
    for (;;) {
      beast::flat_buffer b;
      ws->read(b, ec);
      if (ec) break;
      std::lock_guard lk(mu);
      received.push_back(beast::buffers_to_string(b.data()));
      cv.notify_all();
    }
  }
};

WsServer::WsServer() : impl_(std::make_unique<Impl>()) {
  auto& a = impl_->acceptor;
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  a.open(ep.protocol());
  a.set_option(net::socket_base::reuse_address(true));
  a.bind(ep);
  a.listen();
  port_ = a.local_endpoint().port();
  impl_->acceptThread = std::thread([this] {
    for (;;) {
      beast::error_code ec;
      tcp::socket s(impl_->ioc);
      impl_->acceptor.accept(s, ec);
      if (ec) return;
      std::lock_guard lk(impl_->mu);
      if (impl_->stopping) return;
      impl_->threads.emplace_back(
          [this, s = std::move(s)]() mutable { impl_->serve(std::move(s)); });
    }
  });
}

WsServer::~WsServer() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
    for (auto& c : impl_->conns) {
      beast::error_code ec;
      c->next_layer().shutdown(tcp::socket::shutdown_both, ec);
      c->next_layer().close(ec);
    }
  }
  beast::error_code ec;
  impl_->acceptor.cancel(ec);
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  impl_->acceptor.close(ec);
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  std::vector<std::thread> ts;
  {
    std::lock_guard lk(impl_->mu);
    ts.swap(impl_->threads);
  }
  for (auto& t : ts) t.join();
}

void WsServer::setAnswer(Answer a) {
  std::lock_guard lk(impl_->mu);
  impl_->answer = a;
}

void WsServer::setGreeting(std::string text) {
  std::lock_guard lk(impl_->mu);
  impl_->greeting = std::move(text);
}

std::vector<WsServer::Dial> WsServer::dials() {
  std::lock_guard lk(impl_->mu);
  return impl_->dials;
}

std::size_t WsServer::dialCount() {
  std::lock_guard lk(impl_->mu);
  return impl_->dials.size();
}

std::vector<std::string> WsServer::received() {
  std::lock_guard lk(impl_->mu);
  return impl_->received;
}

std::string WsServer::waitFor(const std::function<bool(const std::string&)>& pred,
                              std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  std::string found;
  impl_->cv.wait_for(lk, timeout, [&] {
    for (const auto& m : impl_->received)
      if (pred(m)) {
        found = m;
        return true;
      }
    return false;
  });
  return found;
}

bool WsServer::waitDials(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->dials.size() >= n; });
}

bool WsServer::send(const std::string& text) {
  std::shared_ptr<websocket::stream<tcp::socket>> c;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->conns.empty()) return false;
    c = impl_->conns.back();
  }
  std::lock_guard wl(impl_->writeMu);
  beast::error_code ec;
  c->text(true);
  c->write(net::buffer(text), ec);
  return !ec;
}

void WsServer::closeCurrent() {
  std::lock_guard lk(impl_->mu);
  if (impl_->conns.empty()) return;
  beast::error_code ec;
  impl_->conns.back()->next_layer().shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace testsupport
