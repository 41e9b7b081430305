// Interface enumeration through getifaddrs: AF_PACKET entries carry the hardware address,
// AF_INET and AF_INET6 entries the addresses with their masks.
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "platform/netif.h"

namespace platform {

namespace {

std::vector<std::uint8_t> bytesOf(const sockaddr* sa) {
  if (!sa) return {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
    return {p, p + 4};
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
    return {p, p + 16};
  }
  return {};
}

}  // namespace

util::Result<std::vector<NetInterface>> listInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return util::fail(std::strerror(errno));

  std::vector<NetInterface> out;
  std::map<std::string, std::size_t> index;  // name → position in out
  auto entry = [&](const std::string& name) -> NetInterface& {
    auto [it, added] = index.emplace(name, out.size());
    if (added) {
      out.emplace_back();
      out.back().name = name;
    }
    return out[it->second];
  };

  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    // An IPv4 address may carry a label ("eth0:1"); it belongs to the interface before the
    // colon (interface names never contain one).
    std::string name = a->ifa_name;
    if (auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
    NetInterface& ni = entry(name);
    if (a->ifa_flags & IFF_LOOPBACK) ni.loopback = true;
    if (!a->ifa_addr) continue;
    int family = a->ifa_addr->sa_family;
    if (family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      std::size_t n = ll->sll_halen;
      if (n > sizeof(ll->sll_addr)) n = sizeof(ll->sll_addr);
      ni.hw.assign(ll->sll_addr, ll->sll_addr + n);
    } else if (family == AF_INET || family == AF_INET6) {
      IfAddress addr{bytesOf(a->ifa_addr), bytesOf(a->ifa_netmask)};
      if (addr.mask.size() != addr.ip.size()) addr.mask.assign(addr.ip.size(), 0xFF);
      ni.addrs.push_back(std::move(addr));
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace platform
