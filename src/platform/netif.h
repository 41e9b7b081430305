// Network interfaces and UDP datagrams: the operating system's interface list (name, hardware
// address, loopback flag, addresses with their masks) and an IPv4 UDP socket that can be
// configured before it is bound.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace platform {

struct IfAddress {
  std::vector<std::uint8_t> ip;    // 4 bytes (IPv4) or 16 bytes (IPv6, IPv4-mapped included)
  std::vector<std::uint8_t> mask;  // same length as ip
};

struct NetInterface {
  std::string name;              // as the system lists it, unchanged
  std::vector<std::uint8_t> hw;  // hardware address, whatever its length (may be empty)
  bool loopback = false;
  std::vector<IfAddress> addrs;  // in the order the system lists them
};

// Every interface, in the system's order. Fails with the system's error text.
util::Result<std::vector<NetInterface>> listInterfaces();

// A raw socket handle (a file descriptor on POSIX, a SOCKET on Windows).
using SocketHandle = std::intptr_t;

// Switches broadcast sending on (SO_BROADCAST = 1).
util::Status setBroadcast(SocketHandle s);

class UdpSocket {
 public:
  virtual ~UdpSocket() = default;
  // Sends one datagram to an IPv4 address and port.
  virtual util::Status sendTo(const std::array<std::uint8_t, 4>& ip, std::uint16_t port,
                              std::string_view data) = 0;
};

// Opens an IPv4 UDP socket bound to any local address and an ephemeral port; `beforeBind`
// (if set) runs on the socket before it is bound. The socket closes with the object.
util::Result<std::unique_ptr<UdpSocket>> openUdp4(
    const std::function<void(SocketHandle)>& beforeBind);

}  // namespace platform
