#include "rtc/ice_servers.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "util/event.h"

namespace {

std::optional<std::string> fakeResolve(const std::string& host) {
  static const std::map<std::string, std::string> names = {{"turn.example.test", "192.0.2.10"},
                                                           {"stun.example.test", "192.0.2.20"}};
  if (auto it = names.find(host); it != names.end()) return it->second;
  if (host.find_first_not_of("0123456789.:abcdef") == std::string::npos) return host;
  return std::nullopt;
}

TEST(IceServers, Translation) {
  std::vector<rtc::IceServer> servers = {
      {{"stun:stun.example.test:19302", "stun:192.0.2.99"}, "", "", ""},
      {{"turn:turn.example.test:3478?transport=udp", "turn:turn.example.test:3478?transport=tcp",
        "turns:turn.example.test:5349?transport=tcp", "turn:[2001:db8::1]"},
       "user@x",
       "p:ss/w rd",
       "password"},
  };
  auto s = rtc::ice::translate(servers, fakeResolve);
  EXPECT_EQ(s.stunServer, "stun://192.0.2.20:19302");
  std::vector<std::string> want = {
      "turn://user%40x:p%3Ass%2Fw%20rd@192.0.2.10:3478?transport=udp",
      "turn://user%40x:p%3Ass%2Fw%20rd@192.0.2.10:3478?transport=tcp",
      "turns://user%40x:p%3Ass%2Fw%20rd@192.0.2.10:5349?transport=tcp",
      "turn://user%40x:p%3Ass%2Fw%20rd@[2001:db8::1]:3478",
  };
  EXPECT_EQ(s.turnServers, want);
}

TEST(IceServers, UnusableEntriesAreSkipped) {
  std::vector<rtc::IceServer> servers = {
      {{"stuns:stun.example.test", "stun:unknown.invalid", "http://x", "turn:turn.example.test:0",
        "turn:turn.example.test:99999", "turn:turn.example.test:3478?transport=sctp", "turn::3478",
        "turn"},
       "u",
       "p",
       ""},
      {{"STUN:192.0.2.5", "turn:turn.example.test?foo=bar"}, "u", "p", ""},
  };
  auto s = rtc::ice::translate(servers, fakeResolve);
  EXPECT_EQ(s.stunServer, "stun://192.0.2.5:3478");
  // Unknown query keys are dropped rather than passed on.
  ASSERT_EQ(s.turnServers.size(), 1u);
  EXPECT_EQ(s.turnServers[0], "turn://u:p@192.0.2.10:3478");
}

TEST(IceServers, ALookupThatHangsIsGivenUp) {
  using namespace std::chrono_literals;
  auto release = std::make_shared<util::Event>();
  auto hanging = [release](const std::string& host) -> std::optional<std::string> {
    if (host == "slow.example.test") {
      release->waitFor(10s);
      return std::string("192.0.2.30");
    }
    return fakeResolve(host);
  };
  auto bounded = rtc::ice::boundedResolver(hanging, 100ms);
  std::vector<rtc::IceServer> servers = {
      {{"turn:slow.example.test:3478", "turn:turn.example.test:3478"}, "u", "p", "password"}};
  const auto t0 = std::chrono::steady_clock::now();
  auto s = rtc::ice::translate(servers, bounded);
  const auto took = std::chrono::steady_clock::now() - t0;
  release->raise();
  EXPECT_EQ(s.turnServers, std::vector<std::string>{"turn://u:p@192.0.2.10:3478"});
  EXPECT_LT(took, 2s);
  EXPECT_GE(took, 100ms);
}

TEST(IceServers, RedactHidesCredentials) {
  EXPECT_EQ(rtc::ice::redact("turn://user%40x:secret@192.0.2.10:3478?transport=udp"),
            "turn://***@192.0.2.10:3478?transport=udp");
  EXPECT_EQ(rtc::ice::redact("stun://192.0.2.1:3478"), "stun://192.0.2.1:3478");
  EXPECT_EQ(rtc::ice::percentEscape("aZ09-._~ +/:@%"), "aZ09-._~%20%2B%2F%3A%40%25");
}

}  // namespace
