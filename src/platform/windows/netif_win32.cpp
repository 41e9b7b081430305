// Interface enumeration through GetAdaptersAddresses: the adapter's friendly name, its
// physical address, the loopback type, and each unicast address with its on-link prefix.
// Winsock before windows.h, iphlpapi after both.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <windows.h>

#include <iphlpapi.h>

#include <cstring>

#include "platform/netif.h"
#include "platform/windows/syserr_text.h"
#include "util/text.h"

namespace platform {

namespace {

std::vector<std::uint8_t> maskOf(std::size_t len, unsigned prefix) {
  std::vector<std::uint8_t> m(len, 0);
  for (std::size_t i = 0; i < len && prefix > 0; i++) {
    unsigned bits = prefix >= 8 ? 8 : prefix;
    m[i] = static_cast<std::uint8_t>(0xFF00u >> bits);
    prefix -= bits;
  }
  return m;
}

}  // namespace

util::Result<std::vector<NetInterface>> listInterfaces() {
  ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 15000;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; tries++) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return util::fail(winErrorText(rc));

  std::vector<NetInterface> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    NetInterface ni;
    if (a->FriendlyName)
      ni.name = util::fromUTF16(reinterpret_cast<const char16_t*>(a->FriendlyName));
    ni.hw.assign(a->PhysicalAddress, a->PhysicalAddress + a->PhysicalAddressLength);
    ni.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa) continue;
      IfAddress addr;
      if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        const auto* p = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
        addr.ip.assign(p, p + 4);
      } else if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        const auto* p = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
        addr.ip.assign(p, p + 16);
      } else {
        continue;
      }
      addr.mask = maskOf(addr.ip.size(), u->OnLinkPrefixLength);
      ni.addrs.push_back(std::move(addr));
    }
    out.push_back(std::move(ni));
  }
  return out;
}

}  // namespace platform
