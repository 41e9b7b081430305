/*
 * Breaks STUN and TURN URLs into parts, resolves their hosts and writes them out again in the ICE
 * agent's form. In translate each URL goes through parseUrl, then the caller's resolver, then
 * hostPort, and one that fails a step is left out without an error. boundedResolver wraps a
 * blocking lookup so that the caller waits a limited time for each host. No state is kept between
 * calls.
 */
#include "rtc/ice_servers.h"

#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "util/log.h"
#include "util/text.h"
#include "util/thread.h"

namespace rtc::ice {
namespace {

struct Parsed {
  std::string scheme;  // stun, turn, turns
  std::string host;
  int port = 0;
  std::string transport;  // udp, tcp or empty
};

// Accepts any scheme and leaves that check to translate. "turn:relay?transport=TCP" gives host
// relay, port 3478 and transport tcp.
std::optional<Parsed> parseUrl(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  Parsed p;
  p.scheme = util::toLowerASCII(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) == "//") rest.remove_prefix(2);
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view portText;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    p.host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      portText = rest.substr(1);
    }
  } else {
    // The last colon starts the port, so an IPv6 address has to come in brackets.
    auto c = rest.rfind(':');
    if (c != std::string_view::npos) {
      p.host = std::string(rest.substr(0, c));
      portText = rest.substr(c + 1);
    } else {
      p.host = std::string(rest);
    }
  }
  if (p.host.empty()) return std::nullopt;
  if (portText.empty()) {
    p.port = p.scheme == "turns" ? 5349 : 3478;
  } else {
    auto [e, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), p.port);
    // from_chars stops at the first character that is no digit, so the end is compared too:
    // "3478x" would otherwise pass as 3478.
    if (ec != std::errc() || e != portText.data() + portText.size() || p.port <= 0 ||
        p.port > 65535)
      return std::nullopt;
  }
  // Only transport= is understood; the ICE agent rejects URLs with other keys.
  while (!query.empty()) {
    auto amp = query.find('&');
    auto kv = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (kv.substr(0, 10) == "transport=") {
      auto t = util::toLowerASCII(kv.substr(10));
      if (t != "udp" && t != "tcp") return std::nullopt;
      p.transport = t;
    }
  }
  return p;
}

std::string hostPort(const std::string& ip, int port) {
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

}  // namespace

std::string percentEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that c >> 4 stays an index of 0 to 15 for bytes above 127. '@' (0x40) becomes
  // "%40".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Resolver boundedResolver(Resolver resolve, std::chrono::nanoseconds timeout) {
  return [resolve = std::move(resolve), timeout](const std::string& host) {
    struct Lookup {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      std::optional<std::string> ip;
    };
    // Owned by the caller and the task together: after a timeout the task still writes here, when
    // the caller's stack frame is gone.
    auto l = std::make_shared<Lookup>();
    auto started = util::startDetached([l, resolve, host] {
      // Looked up without the lock, because wait_for must take the mutex again to return at its
      // timeout.
      auto ip = resolve(host);
      std::lock_guard lk(l->mu);
      l->ip = std::move(ip);
      l->done = true;
      l->cv.notify_all();
    });
    if (!started) {
      util::log("ice server {}: lookup: {}", host, started.error().text());
      return std::optional<std::string>();
    }
    std::unique_lock lk(l->mu);
    if (!l->cv.wait_for(lk, timeout, [&] { return l->done; })) {
      util::log("ice server {}: lookup timed out", host);
      return std::optional<std::string>();
    }
    return l->ip;
  };
}

Settings translate(const std::vector<IceServer>& servers, const Resolver& resolve) {
  Settings s;
  for (const auto& srv : servers) {
    for (const auto& url : srv.urls) {
      auto p = parseUrl(url);
      if (!p) continue;
      if (p->scheme != "stun" && p->scheme != "turn" && p->scheme != "turns") continue;
      // Tested before the lookup, so a surplus STUN URL costs no waiting; one that did not resolve
      // leaves the place free for the next.
      if (p->scheme == "stun" && !s.stunServer.empty()) continue;
      auto ip = resolve ? resolve(p->host) : std::optional<std::string>(p->host);
      if (!ip || ip->empty()) continue;
      if (p->scheme == "stun") {
        s.stunServer = "stun://" + hostPort(*ip, p->port);
        continue;
      }
      // Escaped, so that a ':' or '@' in the password cannot end its part of the URL early.
      std::string t = p->scheme + "://" + percentEscape(srv.username) + ":" +
                      percentEscape(srv.credential) + "@" + hostPort(*ip, p->port);
      if (!p->transport.empty()) t += "?transport=" + p->transport;
      s.turnServers.push_back(std::move(t));
    }
  }
  return s;
}

std::string redact(std::string_view url) {
  // The last '@' ends the credentials, so one inside the password is hidden with it.
  auto at = url.rfind('@');
  auto scheme = url.find("://");
  if (at == std::string_view::npos || scheme == std::string_view::npos || at < scheme)
    return std::string(url);
  return std::string(url.substr(0, scheme + 3)) + "***" + std::string(url.substr(at));
}

}  // namespace rtc::ice
