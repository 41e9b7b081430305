// Wake-on-LAN and the interface list against real sockets, only inside a private network
// namespace that this program makes for itself: the outer test re-runs the program under
// `unshare -n`, and the inner tests refuse to run anywhere else.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "agent/unattended.h"
#include "platform/exec.h"
#include "platform/netif.h"
#include "tools/wol.h"

namespace {

constexpr const char* kInnerEnv = "ORVANE_WOL_NETNS_OUTER";

std::string netnsId() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/ns/net", ec);
  return ec ? "" : p.string();
}

std::string runOut(const std::vector<std::string>& argv, int& code) {
  platform::ProcessOptions opts;
  opts.argv = argv;
  opts.pipeStdin = false;
  auto p = platform::startProcess(opts);
  if (!p) {
    code = -2;
    return p.error().text();
  }
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = (*p)->read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  code = (*p)->wait();
  return out;
}

int ipCode(const std::string& args, std::string& out) {
  int code = 0;
  std::vector<std::string> argv{"ip"};
  std::string word;
  for (char c : args + " ") {
    if (c == ' ') {
      if (!word.empty()) argv.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  out = runOut(argv, code);
  return code;
}

void ip(const std::string& args) {
  std::string out;
  ASSERT_EQ(ipCode(args, out), 0) << "ip " << args << ": " << out;
}

// A link without a peer: a dummy where the kernel has them, else a bridge without ports.
void addLink(const std::string& name) {
  std::string out;
  if (ipCode("link add " + name + " type dummy", out) == 0) return;
  ip("link add " + name + " type bridge");
}

// UDP receiver on one port of the namespace.
struct Receiver {
  int fd = -1;
  explicit Receiver(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Receiver() {
    if (fd >= 0) ::close(fd);
  }
  std::vector<std::string> drain() {
    std::vector<std::string> got;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 500) <= 0) break;
      char buf[2048];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0) break;
      got.emplace_back(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
};

}  // namespace

// Runs the inner tests in a fresh network namespace.
TEST(WakeNetns, InsidePrivateNamespace) {
  if (std::getenv(kInnerEnv)) GTEST_SKIP() << "already inside";
  int code = 0;
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string out = runOut({"unshare", "-n", "env", std::string(kInnerEnv) + "=" + netnsId(), self,
                            "--gtest_filter=WakeInner.*"},
                           code);
  if (code != 0 && out.find("[==========]") == std::string::npos)
    GTEST_SKIP() << "cannot make a network namespace here: " << out;
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 3 tests"), std::string::npos) << out;
  EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
}

class WakeInner : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* outer = std::getenv(kInnerEnv);
    if (!outer || netnsId().empty() || netnsId() == outer) return;
    // A fresh namespace holds nothing but its loopback interface.
    auto ifs = platform::listInterfaces();
    if (!ifs) return;
    for (const auto& i : *ifs)
      if (i.name != "lo") return;
    inNamespace = true;

    ip("link set lo up");
    // eth7's peer is named like a container link and so is left out.
    ip("link add eth7 type veth peer name veth7");
    ip("link set eth7 address 02:00:00:00:00:07");
    ip("addr add 172.18.0.1/16 dev veth7");
    ip("link set veth7 up");
    ip("addr add 192.168.1.20/24 dev eth7");
    ip("addr add 169.254.3.4/16 dev eth7");
    ip("addr add fd00::7/64 dev eth7");
    ip("link set eth7 up");
    ip("route add default dev eth7");
    for (const char* n : {"docker0", "utun3"}) {
      addLink(n);
      ip(std::string("link set ") + n + " up");
    }
    ip("addr add 172.17.0.1/16 dev docker0");
    ip("addr add 172.19.0.1/16 dev utun3");
    addLink("wlan5");
    ip("addr add 169.254.9.9/16 dev wlan5");
  }

  void SetUp() override {
    // Never send a packet outside the namespace this program made.
    if (!inNamespace) GTEST_SKIP() << "runs only inside its own network namespace";
  }

  static inline bool inNamespace = false;
};

TEST_F(WakeInner, LocalNets) {
  auto nets = tools::localNets();
  ASSERT_EQ(nets.size(), 1u);
  EXPECT_EQ(nets[0].name, "eth7");
  EXPECT_EQ(nets[0].mac, "02:00:00:00:00:07");
  EXPECT_EQ(nets[0].ip, "192.168.1.20");
  EXPECT_EQ(nets[0].bcast, "192.168.1.255");
  EXPECT_TRUE(nets[0].wired);

  auto msg = agent::netinfoMessage();
  EXPECT_EQ(msg, (util::Json{{"type", "netinfo"},
                             {"nets", util::Json::array({util::Json{{"name", "eth7"},
                                                                    {"mac", "02:00:00:00:00:07"},
                                                                    {"ip", "192.168.1.20"},
                                                                    {"bcast", "192.168.1.255"},
                                                                    {"wired", true}}})}}));

  // A labelled address belongs to its interface.
  ip("addr add 192.168.1.21/24 dev eth7 label eth7:1");
  nets = tools::localNets();
  ip("addr del 192.168.1.21/24 dev eth7");
  ASSERT_EQ(nets.size(), 2u);
  EXPECT_EQ(nets[1].name, "eth7");
  EXPECT_EQ(nets[1].ip, "192.168.1.21");
  EXPECT_EQ(nets[1].mac, "02:00:00:00:00:07");

  addLink("eth8");
  ip("addr add 10.1.2.3/8 dev eth8");
  nets = tools::localNets();
  ip("link del eth8");
  ASSERT_EQ(nets.size(), 2u);
  EXPECT_EQ(nets[1].name, "eth8");
  EXPECT_EQ(nets[1].bcast, "10.255.255.255");
}

TEST_F(WakeInner, PacketsReachTheNetwork) {
  Receiver r9(9), r7(7);
  ASSERT_GE(r9.fd, 0);
  ASSERT_GE(r7.fd, 0);
  auto sent = tools::SendWake({"00-11-22-33-44-55", "00:11:22:33:44"});
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(*sent, 4);  // two targets, two ports
  const std::string want = std::string(6, '\xFF') + [] {
    std::string s;
    for (int i = 0; i < 16; i++) s.append("\x00\x11\x22\x33\x44\x55", 6);
    return s;
  }();
  for (Receiver* r : {&r9, &r7}) {
    auto got = r->drain();
    EXPECT_EQ(got.size(), 2u);
    for (const auto& g : got) EXPECT_EQ(g, want);
  }
}

TEST_F(WakeInner, ResultMessages) {
  std::vector<util::Json> out;
  auto send = [&](const util::Json& j) { out.push_back(j); };
  agent::runWol("w1", {}, send);
  agent::runWol("w2", {"00:11:22:33:44", "nonsense"}, send);
  agent::runWol("w3", {"0011.2233.4455", "00:11:22:33:44"}, send);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], (util::Json{{"type", "wol_result"}, {"id", "w1"}, {"sent", 0}}));
  EXPECT_EQ(out[1], (util::Json{{"type", "wol_result"},
                                {"id", "w2"},
                                {"sent", 0},
                                {"error", "bad MAC address nonsense"}}));
  EXPECT_EQ(out[2], (util::Json{{"type", "wol_result"}, {"id", "w3"}, {"sent", 4}}));
}
