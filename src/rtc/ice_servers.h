// Turning a W3C RTCIceServer list into what the ICE agent takes: one STUN server as
// "stun://IP:port" and TURN servers as "turn(s)://USER:PASS@IP:port?transport=...".
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/rtc.h"

namespace rtc::ice {

struct Settings {
  std::string stunServer;                // empty when none
  std::vector<std::string> turnServers;  // carry credentials: never log them (see redact)
};

// Host name (or IP literal) to an IP literal; nullopt when it does not resolve.
using Resolver = std::function<std::optional<std::string>(const std::string& host)>;

// A resolver that gives up after `timeout`: the lookup goes on on a task of its own (the
// system's resolver cannot be interrupted) and its late answer is dropped. A host that does not
// answer in time counts as unresolvable.
Resolver boundedResolver(Resolver resolve, std::chrono::nanoseconds timeout);

// Entries that cannot be used (unknown scheme, bad port, unresolvable host, stuns:) are
// skipped; only the first STUN URL is kept because the ICE agent takes one.
Settings translate(const std::vector<IceServer>& servers, const Resolver& resolve);

// Percent-escapes everything but RFC 3986 unreserved characters.
std::string percentEscape(std::string_view s);

// A TURN URL with its user and password replaced by "***", for log lines.
std::string redact(std::string_view url);

}  // namespace rtc::ice
