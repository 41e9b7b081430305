#include "options.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace devserver {

namespace fs = std::filesystem;

std::optional<std::chrono::milliseconds> parseDuration(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (s == "0") return std::chrono::milliseconds(0);
  double total_ms = 0;
  while (!s.empty()) {
    std::size_t n = 0;
    while (n < s.size() && ((s[n] >= '0' && s[n] <= '9') || s[n] == '.')) ++n;
    if (n == 0) return std::nullopt;
    double value = 0;
    try {
      value = std::stod(std::string(s.substr(0, n)));
    } catch (...) {
      return std::nullopt;
    }
    s.remove_prefix(n);
    std::size_t u = 0;
    while (u < s.size() && !((s[u] >= '0' && s[u] <= '9') || s[u] == '.')) ++u;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    double scale;
    if (unit == "ns")
      scale = 1e-6;
    else if (unit == "us" || unit == "µs")
      scale = 1e-3;
    else if (unit == "ms")
      scale = 1;
    else if (unit == "s")
      scale = 1000;
    else if (unit == "m")
      scale = 60000;
    else if (unit == "h")
      scale = 3600000;
    else
      return std::nullopt;
    total_ms += value * scale;
  }
  if (!std::isfinite(total_ms) || total_ms > 1e12) return std::nullopt;
  return std::chrono::milliseconds(static_cast<long long>(std::llround(total_ms)));
}

util::Status parseListen(std::string_view s, std::string& host, unsigned short& port) {
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return util::fail("want ADDR:PORT");
  std::string_view h = s.substr(0, colon), p = s.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (p.empty() || p.size() > 5) return util::fail("bad port");
  unsigned long v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return util::fail("bad port");
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  if (v > 65535) return util::fail("bad port");
  host = h.empty() ? "0.0.0.0" : std::string(h);
  port = static_cast<unsigned short>(v);
  return util::ok();
}

namespace {

util::Result<util::Json> readJsonFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::fail(path + ": cannot read");
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = util::parseJson(ss.str());
  if (!j) return util::fail(path + ": not valid JSON");
  return std::move(*j);
}

}  // namespace

util::Result<std::map<std::string, Brand>> loadBrands(const std::string& path) {
  auto j = readJsonFile(path);
  if (!j) return util::fail(j.error());
  if (!j->is_object()) return util::fail(path + ": want an object of slug → {name, message}");
  std::map<std::string, Brand> out;
  for (const auto& [slug, v] : j->items()) {
    Brand b;
    util::Decoder d(v);
    d.str("name", b.name).str("message", b.message);
    if (!d.ok() || !v.is_object()) return util::fail(path + ": bad brand " + slug);
    out[slug] = std::move(b);
  }
  return out;
}

util::Result<util::Json> loadIce(const std::string& path) {
  auto j = readJsonFile(path);
  if (!j) return util::fail(j.error());
  if (!j->is_array()) return util::fail(path + ": want a list of ICE servers");
  for (const auto& e : *j)
    if (!e.is_object()) return util::fail(path + ": want a list of ICE servers");
  return std::move(*j);
}

util::Result<std::map<std::string, Device>> loadDevices(const std::string& path) {
  auto j = readJsonFile(path);
  if (!j) return util::fail(j.error());
  if (!j->is_object()) return util::fail(path + ": want an object of device id → {secret}");
  std::map<std::string, Device> out;
  for (const auto& [id, v] : j->items()) {
    Device dev;
    util::Decoder d(v);
    d.str("secret", dev.secret);
    // A device without a secret could be taken over by anyone who knows its id.
    if (!d.ok() || !v.is_object() || dev.secret.empty())
      return util::fail(path + ": device " + id + " needs a secret");
    out[id] = std::move(dev);
  }
  return out;
}

std::string findViewerDir() {
  std::vector<fs::path> candidates;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    candidates.push_back(exe.parent_path() / "viewer");
    candidates.push_back(exe.parent_path().parent_path() / "viewer");
    // Installed: /usr/bin/orvane-devserver serves /usr/share/orvane/viewer.
    candidates.push_back(exe.parent_path().parent_path() / "share" / "orvane" / "viewer");
  }
#ifdef ORVANE_SOURCE_DIR
  candidates.push_back(fs::path(ORVANE_SOURCE_DIR) / "viewer");
#endif
  for (const auto& c : candidates)
    if (fs::is_directory(c, ec)) return c.string();
  return candidates.empty() ? std::string("viewer") : candidates.back().string();
}

std::string usage() {
  return "usage: orvane-devserver [-listen ADDR:PORT] [-brands FILE] [-ice FILE] [-devices FILE]"
         " [-viewer DIR] [-v]\n";
}

util::Result<Options> parseArgs(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (a.rfind("--", 0) == 0) a.erase(0, 1);
    if (a.empty() || a[0] != '-') return util::fail("unexpected argument " + args[i]);
    std::string name = a.substr(1), value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.erase(eq);
      hasValue = true;
    }
    if (name == "v") {
      o.verbose = hasValue ? (value == "true" || value == "1") : true;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return util::fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (name == "listen") {
      if (auto st = parseListen(value, o.host, o.port); !st)
        return util::fail("-listen " + value + ": " + st.error().text());
    } else if (name == "brands") {
      auto r = loadBrands(value);
      if (!r) return util::fail(r.error());
      o.brands = std::move(*r);
    } else if (name == "ice") {
      auto r = loadIce(value);
      if (!r) return util::fail(r.error());
      o.ice = std::move(*r);
    } else if (name == "devices") {
      auto r = loadDevices(value);
      if (!r) return util::fail(r.error());
      o.devices = std::move(*r);
    } else if (name == "viewer") {
      o.viewerDir = value;
    } else if (name == "keepalive") {
      auto d = parseDuration(value);
      if (!d || d->count() <= 0) return util::fail("-keepalive " + value + ": bad duration");
      o.timing.keepalive = *d;
    } else {
      return util::fail("flag provided but not defined: -" + name);
    }
  }
  if (o.viewerDir.empty()) o.viewerDir = findViewerDir();
  return o;
}

}  // namespace devserver
