#include "agent/ws.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/ws_frames.h"
#include "platform/environ.h"
#include "platform/trust.h"
#include "util/text.h"
#include "util/thread.h"

namespace agent {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kMaxMessage = 16u << 20;  // larger messages end the connection

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

std::string escape(const std::string& s, bool query) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (query && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string getenvAny(const char* upper, const char* lower) {
  std::string v = platform::getEnv(upper);
  if (v.empty()) v = platform::getEnv(lower);
  return v;
}

std::string defaultPort(const std::string& scheme) {
  return (scheme == "wss" || scheme == "https") ? "443" : "80";
}

// NO_PROXY: comma-separated host names, domain suffixes (".example.com" or "example.com" match
// the domain and its sub-domains), optional ":port", or "*" for everything.
bool bypassProxy(const Url& u) {
  std::string list = getenvAny("NO_PROXY", "no_proxy");
  if (list.empty()) return false;
  std::string host = util::toLowerASCII(u.host);
  std::string port = u.port.empty() ? defaultPort(u.scheme) : u.port;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string e = util::toLowerASCII(util::trimSpace(list.substr(start, end - start)));
    start = end + 1;
    if (e.empty()) continue;
    if (e == "*") return true;
    std::string ehost = e, eport;
    if (e.front() == '[') {
      auto rb = e.find(']');
      ehost = e.substr(1, rb == std::string::npos ? std::string::npos : rb - 1);
      if (rb != std::string::npos && rb + 1 < e.size() && e[rb + 1] == ':')
        eport = e.substr(rb + 2);
    } else if (std::count(e.begin(), e.end(), ':') == 1) {
      auto c = e.find(':');
      ehost = e.substr(0, c);
      eport = e.substr(c + 1);
    }
    if (!eport.empty() && eport != port) continue;
    if (!ehost.empty() && ehost.front() == '*') ehost.erase(0, 1);
    if (!ehost.empty() && ehost.front() == '.') ehost.erase(0, 1);
    if (host == ehost) return true;
    if (host.size() > ehost.size() + 1 &&
        host.compare(host.size() - ehost.size() - 1, std::string::npos, "." + ehost) == 0)
      return true;
  }
  return false;
}

// The HTTP status of the server's answer to the upgrade, or 0 when no answer was read (the
// response object then holds its default status, 200, which the server never sent).
int answeredStatus(const error_code& ec, const websocket::response_type& res) {
  static const auto& answered = make_error_code(websocket::error::upgrade_declined).category();
  return ec.category() == answered ? res.result_int() : 0;
}

// "dial: " and the cause, in the lower case of the agent's own errors ("Connection refused"
// becomes "connection refused"; names such as "SSL" keep their case).
std::string dialError(std::string cause) {
  if (cause.size() > 1 && std::isupper(static_cast<unsigned char>(cause[0])) &&
      std::islower(static_cast<unsigned char>(cause[1])))
    cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
  return "dial: " + cause;
}

bool isIPLiteral(const std::string& host) {
  error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

util::Result<Url> parseUrl(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F || c == ' ')
      return util::fail("parse " + util::quote(text) + ": invalid character in URL");
  Url u;
  auto sep = text.find("://");
  if (sep == std::string::npos || sep == 0)
    return util::fail("parse " + util::quote(text) + ": missing scheme");
  u.scheme = util::toLowerASCII(text.substr(0, sep));
  for (char c : u.scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return util::fail("parse " + util::quote(text) + ": invalid scheme");
  std::string rest = text.substr(sep + 3);
  auto frag = rest.find('#');
  if (frag != std::string::npos) rest.erase(frag);
  auto q = rest.find('?');
  if (q != std::string::npos) {
    u.query = rest.substr(q + 1);
    rest.erase(q);
  }
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  u.path = slash == std::string::npos ? "" : rest.substr(slash);
  auto at = authority.rfind('@');
  if (at != std::string::npos) {
    u.userinfo = authority.substr(0, at);
    authority.erase(0, at + 1);
  }
  if (!authority.empty() && authority.front() == '[') {
    auto rb = authority.find(']');
    if (rb == std::string::npos)
      return util::fail("parse " + util::quote(text) + ": missing ']' in host");
    u.host = authority.substr(1, rb - 1);
    u.ipv6 = true;
    std::string after = authority.substr(rb + 1);
    if (!after.empty()) {
      if (after.front() != ':') return util::fail("parse " + util::quote(text) + ": invalid port");
      u.port = after.substr(1);
    }
  } else {
    auto c = authority.rfind(':');
    if (c != std::string::npos) {
      u.port = authority.substr(c + 1);
      authority.erase(c);
    }
    u.host = authority;
  }
  for (char c : u.port)
    if (!std::isdigit(static_cast<unsigned char>(c)))
      return util::fail("parse " + util::quote(text) + ": invalid port " +
                        util::quote(":" + u.port) + " after host");
  return u;
}

std::string queryEscape(const std::string& s) { return escape(s, true); }
std::string pathEscape(const std::string& s) { return escape(s, false); }

std::string proxyFor(const Url& target) {
  bool secure = target.scheme == "wss" || target.scheme == "https";
  std::string p =
      secure ? getenvAny("HTTPS_PROXY", "https_proxy") : getenvAny("HTTP_PROXY", "http_proxy");
  if (p.empty() || bypassProxy(target)) return "";
  return p;
}

namespace {

// The system's trust where the platform judges server chains itself (Windows): the chain that
// OpenSSL received goes to it in place of OpenSSL's own verification.
struct SystemTrust {
  platform::ServerChainCheck check = nullptr;
  std::string host;
  bool ip = false;      // an address: OpenSSL matches it, the platform checks the chain only
  std::string refusal;  // the platform's reason when it refused the chain
};

std::string derOf(X509* c) {
  unsigned char* p = nullptr;
  const int n = i2d_X509(c, &p);
  std::string out;
  if (n > 0) out.assign(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
  OPENSSL_free(p);
  return out;
}

int verifyWithSystem(X509_STORE_CTX* x, void* arg) {
  auto* t = static_cast<SystemTrust*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(x);
  if (!leaf) {
    X509_STORE_CTX_set_error(x, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  std::vector<std::string> chain{derOf(leaf)};
  if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(x)) {
    for (int i = 0; i < sk_X509_num(sent); ++i) {
      X509* c = sk_X509_value(sent, i);
      if (X509_cmp(c, leaf) != 0) chain.push_back(derOf(c));
    }
  }
  if (t->ip && X509_check_ip_asc(leaf, t->host.c_str(), 0) != 1) {
    X509_STORE_CTX_set_error(x, X509_V_ERR_IP_ADDRESS_MISMATCH);
    return 0;
  }
  if (auto st = t->check(chain, t->ip ? std::string() : t->host); !st) {
    t->refusal = st.error().text();
    X509_STORE_CTX_set_error(x, X509_V_ERR_CERT_UNTRUSTED);
    return 0;
  }
  return 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct WsConn::Impl {
  net::io_context ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::thread io;
  ssl::context sslctx{ssl::context::tls_client};
  SystemTrust trust;  // read by the verification callback during the handshake
  bool secure = false;
  std::optional<websocket::stream<TextAsBinary<beast::tcp_stream>>> plain;
  std::optional<websocket::stream<TextAsBinary<beast::ssl_stream<beast::tcp_stream>>>> tls;
  tcp::resolver resolver{ioc};
  beast::flat_buffer readBuf;

  Impl() { work.emplace(ioc.get_executor()); }

  beast::tcp_stream& lowest() {
    return secure ? beast::get_lowest_layer(*tls) : beast::get_lowest_layer(*plain);
  }

  util::Status start() {
    auto t = util::startThread([this] { ioc.run(); });
    if (!t) return util::fail(t.error());
    io = std::move(*t);
    return util::ok();
  }

  // On the I/O thread: closes the socket so that pending operations complete with errors.
  void closeSocket() {
    if (!plain && !tls) return;
    error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().socket().close(ec);
  }

  // From any thread: the same, without a closing handshake.
  void abort() {
    net::post(ioc, [this] {
      resolver.cancel();
      closeSocket();
    });
  }

  // On the I/O thread: a timer that closes the socket when `after` passes first. The operation's
  // handler cancels it and asks expired() to tell a deadline from other failures.
  struct Deadline {
    net::steady_timer timer;
    bool expired = false;
    Deadline(net::io_context& io, std::chrono::nanoseconds after) : timer(io, after) {}
  };
  std::shared_ptr<Deadline> arm(std::chrono::nanoseconds after) {
    auto d = std::make_shared<Deadline>(ioc, after);
    d->timer.async_wait([this, d](error_code ec) {
      if (ec) return;
      d->expired = true;
      closeSocket();
    });
    return d;
  }

  ~Impl() {
    work.reset();
    ioc.stop();
    if (io.joinable()) io.join();
  }
};

namespace {

net::awaitable<void> dialSteps(WsConn::Impl* m, Url u, std::string target, int* status) {
  using net::use_awaitable;
  std::string port = u.port.empty() ? defaultPort(u.scheme) : u.port;
  std::string proxy = proxyFor(u);
  std::string connectHost = u.host, connectPort = port;
  Url pu;
  if (!proxy.empty()) {
    if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
    auto parsed = parseUrl(proxy);
    if (!parsed) throw boost::system::system_error(net::error::invalid_argument, "proxy URL");
    pu = *parsed;
    connectHost = pu.host;
    connectPort = pu.port.empty() ? "80" : pu.port;
  }

  m->secure = u.scheme == "wss";
  if (m->secure) {
    m->tls.emplace(m->ioc, m->sslctx);
  } else {
    m->plain.emplace(m->ioc);
  }
  m->lowest().expires_never();

  auto results = co_await m->resolver.async_resolve(connectHost, connectPort, use_awaitable);
  co_await m->lowest().async_connect(results, use_awaitable);
  m->lowest().socket().set_option(tcp::no_delay(true));

  std::string hostPort = (u.ipv6 ? "[" + u.host + "]" : u.host) + ":" + port;
  if (!proxy.empty()) {
    http::request<http::empty_body> req{http::verb::connect, hostPort, 11};
    req.set(http::field::host, hostPort);
    if (!pu.userinfo.empty())
      req.set(http::field::proxy_authorization, "Basic " + util::base64Encode(pu.userinfo));
    co_await http::async_write(m->lowest(), req, use_awaitable);
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);
    co_await http::async_read_header(m->lowest(), buf, parser, use_awaitable);
    if (parser.get().result_int() != 200) {
      throw boost::system::system_error(
          net::error::connection_refused,
          "proxy answered " + std::to_string(parser.get().result_int()));
    }
  }

  std::string hostHeader = (u.ipv6 ? "[" + u.host + "]" : u.host);
  if (!u.port.empty()) hostHeader += ":" + u.port;
  websocket::response_type res;
  auto tune = [](auto& ws) {
    ws.read_message_max(kMaxMessage);
    ws.auto_fragment(false);
    websocket::stream_base::timeout t{};
    t.handshake_timeout = websocket::stream_base::none();
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& r) { r.erase(http::field::user_agent); }));
  };
  if (m->secure) {
    auto& tlsLayer = m->tls->next_layer().next_layer();
    SSL* ssl = tlsLayer.native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (isIPLiteral(u.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, u.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, u.host.c_str());
      X509_VERIFY_PARAM_set1_host(param, u.host.c_str(), 0);
    }
    co_await tlsLayer.async_handshake(ssl::stream_base::client, use_awaitable);
    tune(*m->tls);
    error_code ec;
    co_await m->tls->async_handshake(res, hostHeader, target,
                                     net::redirect_error(use_awaitable, ec));
    if (ec) {
      *status = answeredStatus(ec, res);
      throw boost::system::system_error(ec);
    }
  } else {
    tune(*m->plain);
    error_code ec;
    co_await m->plain->async_handshake(res, hostHeader, target,
                                       net::redirect_error(use_awaitable, ec));
    if (ec) {
      *status = answeredStatus(ec, res);
      throw boost::system::system_error(ec);
    }
  }
}

}  // namespace

WsConn::Dial WsConn::dial(const std::string& url, std::chrono::nanoseconds timeout) {
  Dial d;
  auto parsed = parseUrl(url);
  if (!parsed) {
    d.err = parsed.error();
    return d;
  }
  Url u = *parsed;
  if (u.scheme != "ws" && u.scheme != "wss") {
    d.err = util::Error("malformed ws or wss URL");
    return d;
  }
  if (u.host.empty()) {
    d.err = util::Error("dial: missing host in URL");
    return d;
  }
  std::string target = (u.path.empty() ? "/" : u.path) + (u.query.empty() ? "" : "?" + u.query);

  auto impl = std::make_shared<Impl>();
  if (u.scheme == "wss") {
    if (auto check = platform::systemServerChainCheck()) {
      impl->trust = SystemTrust{check, u.host, isIPLiteral(u.host), {}};
      SSL_CTX_set_cert_verify_callback(impl->sslctx.native_handle(), verifyWithSystem,
                                       &impl->trust);
    } else {
      impl->sslctx.set_default_verify_paths();  // loading the store costs tens of milliseconds
    }
    impl->sslctx.set_verify_mode(ssl::verify_peer);
  }
  if (auto st = impl->start(); !st) {
    d.err = util::Error(dialError(st.error().text()));
    return d;
  }

  auto done = std::make_shared<std::promise<std::string>>();
  auto fut = done->get_future();
  auto status = std::make_shared<int>(0);
  net::co_spawn(impl->ioc, dialSteps(impl.get(), u, target, status.get()),
                [done](std::exception_ptr e) {
                  std::string err;
                  if (e) {
                    try {
                      std::rethrow_exception(e);
                    } catch (const boost::system::system_error& se) {
                      err = se.what();
                    } catch (const std::exception& ex) {
                      err = ex.what();
                    } catch (...) {
                      err = "dial failed";
                    }
                    if (err.empty()) err = "dial failed";
                  }
                  done->set_value(err);
                });
  std::string err;
  if (fut.wait_for(timeout) != std::future_status::ready) {
    impl->abort();
    fut.wait();
    err = "dial: i/o timeout";
  } else {
    err = fut.get();
  }
  if (!err.empty()) {
    d.httpStatus = *status;
    if (d.httpStatus != 0 && d.httpStatus != 101) {
      err = "websocket: bad handshake (HTTP " + std::to_string(d.httpStatus) + ")";
    } else {
      d.httpStatus = 0;
      if (err.rfind("dial: ", 0) != 0) err = dialError(err);
      if (!impl->trust.refusal.empty()) err += " (" + impl->trust.refusal + ")";
    }
    d.err = util::Error(err);
    return d;
  }
  d.conn = std::shared_ptr<WsConn>(new WsConn(std::move(impl)));
  return d;
}

WsConn::~WsConn() {
  if (impl_) impl_->abort();
}

// Handlers hold the raw Impl: the WsConn (and so the Impl) outlives every operation it starts,
// and is destroyed on an agent thread, never on its own I/O thread.
util::Result<std::string> WsConn::read(std::chrono::nanoseconds deadline) {
  Impl* m = impl_.get();
  auto done = std::make_shared<std::promise<std::pair<error_code, std::string>>>();
  auto fut = done->get_future();
  net::post(m->ioc, [m, done, deadline] {
    auto dl = m->arm(deadline);
    m->readBuf.clear();
    auto handler = [m, done, dl](error_code ec, std::size_t) {
      dl->timer.cancel();
      if (dl->expired) ec = net::error::timed_out;
      std::string data = beast::buffers_to_string(m->readBuf.data());
      m->readBuf.consume(m->readBuf.size());
      done->set_value({ec, std::move(data)});
    };
    if (m->secure)
      m->tls->async_read(m->readBuf, handler);
    else
      m->plain->async_read(m->readBuf, handler);
  });
  auto [ec, data] = fut.get();
  if (ec) return util::fail("read: " + ec.message());
  return data;
}

util::Status WsConn::write(const std::string& text, std::chrono::nanoseconds deadline) {
  Impl* m = impl_.get();
  auto done = std::make_shared<std::promise<error_code>>();
  auto fut = done->get_future();
  auto payload = std::make_shared<std::string>(text);
  net::post(m->ioc, [m, done, payload, deadline] {
    auto dl = m->arm(deadline);
    auto handler = [done, dl, payload](error_code ec, std::size_t) {
      dl->timer.cancel();
      if (dl->expired) ec = net::error::timed_out;
      done->set_value(ec);
    };
    if (m->secure) {
      m->tls->text(true);
      m->tls->async_write(net::buffer(*payload), handler);
    } else {
      m->plain->text(true);
      m->plain->async_write(net::buffer(*payload), handler);
    }
  });
  error_code ec = fut.get();
  if (ec) return util::fail("write: " + ec.message());
  return util::ok();
}

void WsConn::closeNow() { impl_->abort(); }

}  // namespace agent
