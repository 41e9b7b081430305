// A WebSocket client connection (ws: or wss:, optionally through an HTTP CONNECT proxy taken
// from the environment). One reader and any number of writers: every operation runs on the
// connection's own I/O thread, so reads and writes never touch the socket at the same time.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "util/result.h"

namespace agent {

struct Url {
  std::string scheme, userinfo, host, port, path, query;
  bool ipv6 = false;
};
// Parses an absolute URL; fails on text that is not one.
util::Result<Url> parseUrl(const std::string& text);
// Form encoding of one query component ("+" for space, %XX for reserved bytes).
std::string queryEscape(const std::string& s);
// Percent-escaping of one path segment ("/" becomes %2F).
std::string pathEscape(const std::string& s);

// The proxy to use for a URL of scheme ws/wss (or http/https) from HTTPS_PROXY, HTTP_PROXY and
// NO_PROXY (upper or lower case); empty when none applies.
std::string proxyFor(const Url& target);

class WsConn {
 public:
  struct Dial {
    std::shared_ptr<WsConn> conn;
    util::Error err;
    int httpStatus = 0;  // the status of a refused upgrade, 0 otherwise
  };
  // Dials and completes the handshake within `timeout` (resolve, TCP, proxy, TLS, upgrade).
  static Dial dial(const std::string& url, std::chrono::nanoseconds timeout);

  ~WsConn();
  // Reads one whole message (text or binary) before `deadline` passes.
  util::Result<std::string> read(std::chrono::nanoseconds deadline);
  // Writes one text message before `deadline` passes.
  util::Status write(const std::string& text, std::chrono::nanoseconds deadline);
  // Closes the network connection at once, without a closing handshake.
  void closeNow();

  struct Impl;

 private:
  explicit WsConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace agent
