#include "tools/wol.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "util/text.h"

namespace tools {

namespace {

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}
bool startsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two hex digits at s[i]; -1 when they are not.
int hexPair(std::string_view s, std::size_t i) {
  if (i + 1 >= s.size()) return -1;
  int hi = hexValue(s[i]), lo = hexValue(s[i + 1]);
  if (hi < 0 || lo < 0) return -1;
  return hi * 16 + lo;
}

bool macLength(std::size_t n) { return n == 6 || n == 8 || n == 20; }

}  // namespace

bool skippedInterfaceName(std::string_view name) {
  std::string n = util::toLowerASCII(name);
  return contains(n, "virtual") || contains(n, "vmware") || contains(n, "vethernet") ||
         startsWith(n, "docker") || startsWith(n, "veth") || startsWith(n, "utun");
}

bool wiredInterfaceName(std::string_view name) {
  std::string n = util::toLowerASCII(name);
  return contains(n, "ethernet") || startsWith(n, "en0") || startsWith(n, "eth");
}

bool toIPv4(const std::vector<std::uint8_t>& ip, IPv4& out) {
  if (ip.size() == 4) {
    std::copy(ip.begin(), ip.end(), out.begin());
    return true;
  }
  if (ip.size() == 16) {
    for (int i = 0; i < 10; i++)
      if (ip[i] != 0) return false;
    if (ip[10] != 0xFF || ip[11] != 0xFF) return false;
    std::copy(ip.begin() + 12, ip.end(), out.begin());
    return true;
  }
  return false;
}

IPv4 broadcastOf(const IPv4& ip, const std::vector<std::uint8_t>& mask) {
  IPv4 b{};
  std::size_t off = mask.size() >= 4 ? mask.size() - 4 : 0;
  for (std::size_t i = 0; i < 4; i++) {
    std::uint8_t m = off + i < mask.size() ? mask[off + i] : 0;
    b[i] = static_cast<std::uint8_t>(ip[i] | static_cast<std::uint8_t>(~m));
  }
  return b;
}

std::string formatIPv4(const IPv4& ip) {
  return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
}

std::string formatMAC(const std::vector<std::uint8_t>& hw) {
  std::string out;
  for (std::size_t i = 0; i < hw.size(); i++) {
    if (i) out += ':';
    out += fmt::format("{:02x}", hw[i]);
  }
  return out;
}

namespace {

struct NetEntry {
  NetIf net;
  IPv4 bcast;
};

std::vector<NetEntry> entriesFrom(const std::vector<platform::NetInterface>& ifs) {
  std::vector<NetEntry> out;
  for (const auto& ni : ifs) {
    if (ni.loopback || ni.hw.size() != 6) continue;
    if (skippedInterfaceName(ni.name)) continue;
    bool wired = wiredInterfaceName(ni.name);
    std::string mac = formatMAC(ni.hw);
    for (const auto& a : ni.addrs) {
      IPv4 ip{};
      if (!toIPv4(a.ip, ip)) continue;
      if (ip[0] == 169 && ip[1] == 254) continue;
      IPv4 b = broadcastOf(ip, a.mask);
      out.push_back(NetEntry{NetIf{ni.name, mac, formatIPv4(ip), formatIPv4(b), wired}, b});
    }
  }
  return out;
}

std::vector<NetEntry> localEntries() {
  auto ifs = platform::listInterfaces();
  if (!ifs) return {};
  return entriesFrom(*ifs);
}

}  // namespace

std::vector<NetIf> netsFrom(const std::vector<platform::NetInterface>& ifs) {
  std::vector<NetIf> out;
  for (auto& e : entriesFrom(ifs)) out.push_back(std::move(e.net));
  return out;
}

std::vector<NetIf> localNets() {
  std::vector<NetIf> out;
  for (auto& e : localEntries()) out.push_back(std::move(e.net));
  return out;
}

util::Result<std::vector<std::uint8_t>> parseMAC(std::string_view s) {
  auto bad = [&] { return util::fail("invalid MAC address"); };
  std::vector<std::uint8_t> out;
  if (s.size() < 14) return bad();
  if (s[2] == ':' || s[2] == '-') {
    if ((s.size() + 1) % 3 != 0) return bad();
    std::size_t n = (s.size() + 1) / 3;
    if (!macLength(n)) return bad();
    for (std::size_t i = 0, x = 0; i < n; i++, x += 3) {
      int v = hexPair(s, x);
      if (v < 0) return bad();
      if (x + 2 < s.size() && s[x + 2] != s[2]) return bad();
      out.push_back(static_cast<std::uint8_t>(v));
    }
  } else if (s[4] == '.') {
    if ((s.size() + 1) % 5 != 0) return bad();
    std::size_t n = 2 * (s.size() + 1) / 5;
    if (!macLength(n)) return bad();
    for (std::size_t i = 0, x = 0; i < n; i += 2, x += 5) {
      int a = hexPair(s, x), b = hexPair(s, x + 2);
      if (a < 0 || b < 0) return bad();
      if (x + 4 < s.size() && s[x + 4] != '.') return bad();
      out.push_back(static_cast<std::uint8_t>(a));
      out.push_back(static_cast<std::uint8_t>(b));
    }
  } else {
    return bad();
  }
  return out;
}

std::string magicPacket(const MAC& mac) {
  std::string p(6, '\xFF');
  for (int i = 0; i < 16; i++) p.append(reinterpret_cast<const char*>(mac.data()), mac.size());
  return p;
}

util::Result<int> sendWakeTo(const std::vector<std::string>& macs, const std::vector<IPv4>& targets,
                             const UdpOpener& open) {
  int sent = 0;
  std::optional<util::Error> lastErr;
  for (const auto& text : macs) {
    auto hw = parseMAC(text);
    if (!hw || hw->size() != 6) {
      lastErr = util::Error("bad MAC address " + text);
      continue;
    }
    MAC mac{};
    std::copy(hw->begin(), hw->end(), mac.begin());
    std::string packet = magicPacket(mac);
    auto sock = open();
    if (!sock) {
      lastErr = sock.error();
      continue;
    }
    for (const auto& t : targets) {
      for (std::uint16_t port : {9, 7}) {
        auto st = (*sock)->sendTo(t, port, packet);
        if (st)
          sent++;
        else
          lastErr = st.error();
      }
    }
  }
  if (sent > 0 || !lastErr) return sent;
  return util::fail(*lastErr);
}

util::Result<int> SendWake(const std::vector<std::string>& macs) {
  std::vector<IPv4> targets{{255, 255, 255, 255}};
  for (const auto& e : localEntries()) targets.push_back(e.bcast);
  return sendWakeTo(macs, targets, [] {
    // Whether the option took is not checked: a send that needs it reports the failure.
    return platform::openUdp4([](platform::SocketHandle s) { (void)platform::setBroadcast(s); });
  });
}

}  // namespace tools
