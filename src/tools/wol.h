// Network inventory and Wake-on-LAN: the usable local IPv4 interfaces (reported to the server
// and used for directed broadcasts) and magic packets to the MAC addresses it asks for.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/netif.h"
#include "util/result.h"

namespace tools {

// One usable local IPv4 address.
struct NetIf {
  std::string name;   // the interface's name, unchanged
  std::string mac;    // six lower-case hex pairs joined by ":"
  std::string ip;     // dotted decimal
  std::string bcast;  // directed broadcast address of ip's network
  bool wired = false;
};

using IPv4 = std::array<std::uint8_t, 4>;
using MAC = std::array<std::uint8_t, 6>;

// Interfaces that are virtual switches, container bridges or tunnels are not offered.
bool skippedInterfaceName(std::string_view name);
// Wired by its name: contains "ethernet" or begins with "en0" or "eth" (any case).
bool wiredInterfaceName(std::string_view name);

// The IPv4 form of a 4-byte or IPv4-mapped 16-byte address; false for anything else.
bool toIPv4(const std::vector<std::uint8_t>& ip, IPv4& out);
// Address OR the complement of the mask, byte by byte (a 16-byte mask uses its last 4 bytes).
IPv4 broadcastOf(const IPv4& ip, const std::vector<std::uint8_t>& mask);
std::string formatIPv4(const IPv4& ip);
std::string formatMAC(const std::vector<std::uint8_t>& hw);

// The usable entries of an interface list (loopback, non-6-byte hardware addresses, skipped
// names, link-local and IPv6 addresses left out), in the list's order.
std::vector<NetIf> netsFrom(const std::vector<platform::NetInterface>& ifs);
// The usable entries of this computer; empty when the interface list cannot be read.
std::vector<NetIf> localNets();

// A hardware address in "00:11:22:33:44:55", "00-11-22-33-44-55" or "0011.2233.4455" form,
// also the 8- and 20-byte forms of those notations; hex digits in either case.
util::Result<std::vector<std::uint8_t>> parseMAC(std::string_view s);
// Six 0xFF bytes, then the MAC 16 times: 102 bytes.
std::string magicPacket(const MAC& mac);

using UdpOpener = std::function<util::Result<std::unique_ptr<platform::UdpSocket>>()>;

// Sends the magic packet of each MAC to every target on port 9 and then 7, one socket per MAC.
// Returns the number of datagrams sent; an error (the last one met) only when none went out.
util::Result<int> sendWakeTo(const std::vector<std::string>& macs, const std::vector<IPv4>& targets,
                             const UdpOpener& open);
// 255.255.255.255 and then the broadcast address of every local network.
util::Result<int> SendWake(const std::vector<std::string>& macs);

}  // namespace tools
