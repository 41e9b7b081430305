// Command line and configuration files of the development server.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace devserver {

struct Brand {
  std::string name;
  std::string message;
};

struct Device {
  std::string secret;
};

// Durations of the server; tests shrink them.
struct Timing {
  // Every agent hears from us at least this often (its link drops after 90 s of silence).
  std::chrono::milliseconds keepalive{30000};
  // Browsers and agents answer WebSocket pings; a peer silent for this long is dropped.
  std::chrono::milliseconds idle{120000};
  std::chrono::milliseconds httpRequest{30000};
};

struct Options {
  std::string host = "127.0.0.1";
  unsigned short port = 8080;
  std::map<std::string, Brand> brands;
  util::Json ice = util::Json::array();
  std::map<std::string, Device> devices;
  std::string viewerDir;  // empty: look for the repository's viewer folder
  bool verbose = false;
  Timing timing;
};

// Go-style durations: "200ms", "1.5s", "2m", "1h", "500us", combinations such as "1m30s".
std::optional<std::chrono::milliseconds> parseDuration(std::string_view s);

// Splits "ADDR:PORT" (IPv6 as "[::1]:8080").
util::Status parseListen(std::string_view s, std::string& host, unsigned short& port);

// Reads the files named on the command line as well. Errors name the offending option.
util::Result<Options> parseArgs(const std::vector<std::string>& args);

util::Result<std::map<std::string, Brand>> loadBrands(const std::string& path);
util::Result<util::Json> loadIce(const std::string& path);
util::Result<std::map<std::string, Device>> loadDevices(const std::string& path);

// The viewer folder beside the executable, above it, or in the source tree.
std::string findViewerDir();

std::string usage();

}  // namespace devserver
