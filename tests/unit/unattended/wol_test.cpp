// Network inventory and wake logic on plain data: no interface is read and no socket opened.
#include <gtest/gtest.h>

#include "tools/wol.h"

namespace {

using tools::IPv4;

platform::NetInterface iface(std::string name, std::vector<platform::IfAddress> addrs,
                             std::vector<std::uint8_t> hw = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}) {
  platform::NetInterface ni;
  ni.name = std::move(name);
  ni.hw = std::move(hw);
  ni.addrs = std::move(addrs);
  return ni;
}

platform::IfAddress v4(IPv4 ip, int prefix) {
  platform::IfAddress a;
  a.ip.assign(ip.begin(), ip.end());
  for (int i = 0; i < 4; i++) {
    int bits = std::clamp(prefix - 8 * i, 0, 8);
    a.mask.push_back(static_cast<std::uint8_t>(0xFF00 >> bits));
  }
  return a;
}

platform::IfAddress mapped(IPv4 ip, int prefix) {
  auto a4 = v4(ip, prefix);
  platform::IfAddress a;
  a.ip = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  a.ip.insert(a.ip.end(), a4.ip.begin(), a4.ip.end());
  a.mask.assign(12, 0xFF);
  a.mask.insert(a.mask.end(), a4.mask.begin(), a4.mask.end());
  return a;
}

platform::IfAddress v6() {
  platform::IfAddress a;
  a.ip = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  a.mask.assign(16, 0xFF);
  return a;
}

}  // namespace

TEST(WolNames, Filters) {
  struct Case {
    const char* name;
    bool skipped;
    bool wired;
  } cases[] = {
      {"vEthernet (Default Switch)", true, true},
      {"VirtualBox Host-Only Network", true, false},
      {"VMware Network Adapter VMnet8", true, false},
      {"docker0", true, false},
      {"Docker1", true, false},
      {"veth12ab", true, false},
      {"utun3", true, false},
      {"Ethernet 2", false, true},
      {"Wi-Fi", false, false},
      {"eth0", false, true},
      {"en0", false, true},
      {"en1", false, false},
      {"enp3s0", false, false},
      {"wlan0", false, false},
      {"mydocker", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tools::skippedInterfaceName(c.name), c.skipped) << c.name;
    EXPECT_EQ(tools::wiredInterfaceName(c.name), c.wired) << c.name;
  }
}

TEST(WolBroadcast, Arithmetic) {
  auto b = [](IPv4 ip, int prefix) {
    return tools::formatIPv4(tools::broadcastOf(ip, v4(ip, prefix).mask));
  };
  EXPECT_EQ(b({192, 168, 1, 20}, 24), "192.168.1.255");
  EXPECT_EQ(b({10, 1, 2, 3}, 8), "10.255.255.255");
  EXPECT_EQ(b({172, 16, 5, 4}, 20), "172.16.15.255");
  EXPECT_EQ(b({192, 168, 1, 20}, 32), "192.168.1.20");
  EXPECT_EQ(b({192, 168, 1, 20}, 0), "255.255.255.255");
  auto m = mapped({10, 1, 2, 3}, 8);
  EXPECT_EQ(tools::formatIPv4(tools::broadcastOf({10, 1, 2, 3}, m.mask)), "10.255.255.255");
}

TEST(WolNets, FromInterfaceList) {
  std::vector<platform::NetInterface> ifs{
      iface("lo", {v4({127, 0, 0, 1}, 8)}),
      iface("vEthernet (Default Switch)", {v4({172, 20, 0, 1}, 20)}),
      iface("VirtualBox Host-Only Network", {v4({192, 168, 56, 1}, 24)}),
      iface("Ethernet 2",
            {v4({192, 168, 1, 20}, 24), v4({169, 254, 7, 8}, 16), v6(), mapped({10, 1, 2, 3}, 8)}),
      iface("Wi-Fi", {v4({192, 168, 5, 9}, 24)}, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}),
      iface("only-link-local", {v4({169, 254, 1, 1}, 16), v6()}),
      iface("eui64", {v4({192, 168, 9, 1}, 24)}, {1, 2, 3, 4, 5, 6, 7, 8}),
      iface("nohw", {v4({192, 168, 10, 1}, 24)}, {}),
  };
  ifs[0].loopback = true;
  auto nets = tools::netsFrom(ifs);
  ASSERT_EQ(nets.size(), 3u);
  EXPECT_EQ(nets[0].name, "Ethernet 2");
  EXPECT_EQ(nets[0].mac, "00:1a:2b:3c:4d:5e");
  EXPECT_EQ(nets[0].ip, "192.168.1.20");
  EXPECT_EQ(nets[0].bcast, "192.168.1.255");
  EXPECT_TRUE(nets[0].wired);
  EXPECT_EQ(nets[1].ip, "10.1.2.3");
  EXPECT_EQ(nets[1].bcast, "10.255.255.255");
  EXPECT_EQ(nets[2].name, "Wi-Fi");
  EXPECT_EQ(nets[2].mac, "aa:bb:cc:dd:ee:ff");
  EXPECT_FALSE(nets[2].wired);
}

TEST(WolMAC, Parsing) {
  std::vector<std::uint8_t> want{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  for (const char* s : {"00-11-22-33-44-55", "00:11:22:33:44:55", "0011.2233.4455"}) {
    auto r = tools::parseMAC(s);
    ASSERT_TRUE(r) << s;
    EXPECT_EQ(*r, want) << s;
  }
  auto up = tools::parseMAC("AA:bb:Cc:dD:EE:ff");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->at(0), 0xAA);
  auto eui = tools::parseMAC("02:00:5e:10:00:00:00:01");
  ASSERT_TRUE(eui);
  EXPECT_EQ(eui->size(), 8u);
  for (const char* s :
       {"00:11:22:33:44", "00:11:22:33:44:5", "00:11-22:33:44:55", "00:11:22:33:44:gg",
        "0011.2233.445", "001122334455", "", "00:11:22:33:44:55:"})
    EXPECT_FALSE(tools::parseMAC(s)) << s;
}

TEST(WolPacket, Layout) {
  auto p = tools::magicPacket({0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
  ASSERT_EQ(p.size(), 102u);
  EXPECT_EQ(p.substr(0, 6), std::string(6, '\xFF'));
  for (int i = 0; i < 16; i++)
    EXPECT_EQ(p.substr(6 + 6 * i, 6), std::string("\x00\x11\x22\x33\x44\x55", 6));
}

namespace {

// Records datagrams; sends to `failing` addresses fail.
struct FakeNet {
  std::vector<std::pair<IPv4, std::uint16_t>> sent;
  IPv4 failing{0, 0, 0, 0};
  bool openFails = false;
  int opened = 0;

  struct Sock : platform::UdpSocket {
    FakeNet* net;
    explicit Sock(FakeNet* n) : net(n) {}
    util::Status sendTo(const IPv4& ip, std::uint16_t port, std::string_view data) override {
      if (ip == net->failing) return util::fail("network is unreachable");
      EXPECT_EQ(data.size(), 102u);
      net->sent.emplace_back(ip, port);
      return util::ok();
    }
  };

  tools::UdpOpener opener() {
    return [this]() -> util::Result<std::unique_ptr<platform::UdpSocket>> {
      if (openFails) return util::fail("socket: too many open files");
      opened++;
      return std::unique_ptr<platform::UdpSocket>(std::make_unique<Sock>(this));
    };
  }
};

}  // namespace

TEST(WolSend, CountingAndErrors) {
  const std::vector<IPv4> targets{{255, 255, 255, 255}, {192, 168, 1, 255}};
  {
    FakeNet net;
    auto r = tools::sendWakeTo({}, targets, net.opener());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 0);
  }
  {
    FakeNet net;
    auto r = tools::sendWakeTo({"00:11:22:33:44", "zz"}, targets, net.opener());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "bad MAC address zz");
    EXPECT_EQ(net.opened, 0);
  }
  {
    FakeNet net;
    auto r = tools::sendWakeTo({"00:11:22:33:44:55", "00:11:22:33:44"}, targets, net.opener());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 4);
    std::vector<std::pair<IPv4, std::uint16_t>> want{
        {targets[0], 9}, {targets[0], 7}, {targets[1], 9}, {targets[1], 7}};
    EXPECT_EQ(net.sent, want);
  }
  {
    // The 8-byte form parses but is not a wake target.
    FakeNet net;
    auto r = tools::sendWakeTo({"02:00:5e:10:00:00:00:01"}, targets, net.opener());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "bad MAC address 02:00:5e:10:00:00:00:01");
  }
  {
    // A failed send does not stop the others, and does not fail a request that sent something.
    FakeNet net;
    net.failing = {255, 255, 255, 255};
    auto r = tools::sendWakeTo({"00:11:22:33:44:55"}, targets, net.opener());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 2);
  }
  {
    FakeNet net;
    net.openFails = true;
    auto r = tools::sendWakeTo({"00:11:22:33:44:55", "bad"}, targets, net.opener());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "bad MAC address bad");
    r = tools::sendWakeTo({"00:11:22:33:44:55"}, targets, net.opener());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "socket: too many open files");
  }
}
