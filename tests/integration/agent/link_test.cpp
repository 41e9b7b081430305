// The agent's link against a loopback WebSocket server in the test.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/agent.h"
#include "support/ws_server.h"

using namespace std::chrono_literals;
using testsupport::WsServer;

namespace {

agent::Timing fastTiming() {
  agent::Timing t;
  t.backoffStart = 20ms;
  t.backoffCap = 600ms;  // 30 units of 20 ms, as 30 s is to 1 s
  t.handshake = 2s;
  t.ping = 50ms;
  t.readDeadline = 5s;
  t.writeDeadline = 1s;
  return t;
}

struct Running {
  std::shared_ptr<agent::Agent> a;
  std::thread t;
  explicit Running(std::shared_ptr<agent::Agent> ag) : a(std::move(ag)), t([this] { a->Run(); }) {}
  ~Running() {
    a->Stop();
    t.join();
  }
};

agent::Config cfgFor(const WsServer& s) {
  agent::Config c;
  c.Server = s.url();
  c.Mode = agent::kAttended;
  return c;
}

TEST(AgentLink, BackoffDoublesToItsCapAndIsNeverReset) {
  WsServer s;
  s.setAnswer(WsServer::Answer::Drop);
  std::vector<std::string> statuses;
  std::mutex mu;
  auto cfg = cfgFor(s);
  cfg.OnStatus = [&](const std::string& t) {
    std::lock_guard lk(mu);
    statuses.push_back(t);
  };
  auto start = std::chrono::steady_clock::now();
  Running r(agent::Agent::create(cfg, fastTiming()));
  ASSERT_TRUE(s.waitDials(8, 10s));
  auto d = s.dials();
  EXPECT_LT(d[0].at - start, 500ms);  // the first dial is immediate
  // Waits of 1, 2, 4, 8, 16, 32, 32 units of 20 ms; each failed dial adds its own (small) time.
  const int want[] = {1, 2, 4, 8, 16, 32, 32};
  for (int i = 0; i < 7; i++) {
    auto gap = d[i + 1].at - d[i].at;
    auto expect = want[i] * 20ms;
    EXPECT_GE(gap, expect * 9 / 10) << "wait " << i;
    EXPECT_LT(gap, expect + 250ms) << "wait " << i;
  }
  std::lock_guard lk(mu);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses[0].rfind("Connection lost (", 0), 0u) << statuses[0];
  EXPECT_NE(statuses[0].find("). Reconnecting\xE2\x80\xA6"), std::string::npos);
}

// A link that worked does not reset the wait: after three failed dials (1, 2, 4) and one that
// connects, the loss of that link is followed by the next wait, 8 units.
TEST(AgentLink, BackoffGoesOnAfterAWorkingLink) {
  WsServer s;
  s.setAnswer(WsServer::Answer::Drop);
  Running r(agent::Agent::create(cfgFor(s), fastTiming()));
  ASSERT_TRUE(s.waitDials(3));
  s.setAnswer(WsServer::Answer::Accept);
  ASSERT_TRUE(s.waitDials(4));
  bool up = false;
  for (int i = 0; i < 200 && !(up = s.send(R"({"type":"keepalive"})")); i++)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(up);
  std::this_thread::sleep_for(100ms);  // the link works for a while
  s.setAnswer(WsServer::Answer::Drop);
  auto lost = std::chrono::steady_clock::now();
  s.closeCurrent();
  ASSERT_TRUE(s.waitDials(5));
  auto gap = s.dials()[4].at - lost;
  EXPECT_GE(gap, 8 * 20ms * 9 / 10);
  EXPECT_LT(gap, 8 * 20ms + 250ms);
}

TEST(AgentLink, StopDuringBackoffReturnsAtOnce) {
  WsServer s;
  s.setAnswer(WsServer::Answer::Drop);
  auto t = fastTiming();
  t.backoffStart = 5s;
  auto a = agent::Agent::create(cfgFor(s), t);
  std::thread run([a] { a->Run(); });
  ASSERT_TRUE(s.waitDials(1));
  std::this_thread::sleep_for(50ms);
  auto before = std::chrono::steady_clock::now();
  a->Stop();
  run.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_EQ(s.dialCount(), 1u);
}

TEST(AgentLink, Forbidden403RevokesForGood) {
  WsServer s;
  s.setAnswer(WsServer::Answer::Refuse403);
  std::atomic<int> revoked{0};
  auto cfg = cfgFor(s);
  cfg.OnRevoked = [&] { revoked++; };
  auto a = agent::Agent::create(cfg, fastTiming());
  std::thread run([a] { a->Run(); });
  run.join();  // Run returns by itself
  EXPECT_EQ(revoked.load(), 1);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s.dialCount(), 1u);
}

TEST(AgentLink, RevokedMessageEndsTheLinkWithoutEndingSessions) {
  WsServer s;
  std::atomic<int> revoked{0};
  auto cfg = cfgFor(s);
  cfg.OnRevoked = [&] { revoked++; };
  cfg.Consent = [](const std::string&, const std::string&) { return true; };
  auto a = agent::Agent::create(cfg, fastTiming());
  std::thread run([a] { a->Run(); });
  ASSERT_TRUE(s.waitDials(1));
  ASSERT_TRUE(
      s.waitFor([](const std::string& m) { return m.find("ping") != std::string::npos; }).size());
  s.send(R"({"type":"request","session":"s1","from":"Ann"})");
  ASSERT_FALSE(s.waitFor([](const std::string& m) {
                  return m.find("accept") != std::string::npos;
                }).empty());
  s.send(R"({"type":"revoked"})");
  run.join();
  EXPECT_EQ(revoked.load(), 1);
  EXPECT_EQ(a->sessionCount(), 1u);
  a->Stop();
}

TEST(AgentLink, SilencePastTheReadDeadlineReconnectsDespitePings) {
  WsServer s;
  auto t = fastTiming();
  t.readDeadline = 300ms;
  t.ping = 50ms;
  Running r(agent::Agent::create(cfgFor(s), t));
  ASSERT_TRUE(s.waitDials(2, 5s));
  int pings = 0;
  for (const auto& m : s.received()) pings += m == R"({"type":"ping"})";
  EXPECT_GE(pings, 3);
}

TEST(AgentLink, UndecodableMessagesAreIgnoredAndTheLinkStaysUp) {
  WsServer s;
  std::mutex mu;
  std::condition_variable cv;
  std::string code;
  auto cfg = cfgFor(s);
  cfg.OnCode = [&](const std::string& c) {
    std::lock_guard lk(mu);
    code = c;
    cv.notify_all();
  };
  Running r(agent::Agent::create(cfg, fastTiming()));
  ASSERT_TRUE(s.waitDials(1));
  ASSERT_FALSE(
      s.waitFor([](const std::string& m) { return m.find("ping") != std::string::npos; }).empty());
  s.send("not json");
  s.send(R"({"type":"hello","code":5})");
  s.send(R"({"type":"hello","code":"123456"})");
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 3s, [&] { return !code.empty(); }));
  EXPECT_EQ(code, "123456");
  EXPECT_EQ(s.dialCount(), 1u);
}

// A text frame that is not valid UTF-8 is a message that does not decode: ignored, and the
// link stays up and goes on reading.
TEST(AgentLink, InvalidUtf8TextIsIgnoredAndTheLinkStaysUp) {
  WsServer s;
  std::mutex mu;
  std::condition_variable cv;
  std::string code;
  auto cfg = cfgFor(s);
  cfg.OnCode = [&](const std::string& c) {
    std::lock_guard lk(mu);
    code = c;
    cv.notify_all();
  };
  Running r(agent::Agent::create(cfg, fastTiming()));
  ASSERT_TRUE(s.waitDials(1));
  bool up = false;
  for (int i = 0; i < 200 && !(up = s.send(R"({"type":"keepalive"})")); i++)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(up);
  ASSERT_TRUE(s.send("{\"type\":\"hello\",\"code\":\"\xC3\x28\xFF\"}"));
  ASSERT_TRUE(s.send(R"({"type":"hello","code":"654321"})"));
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 2s, [&] { return !code.empty(); }));
  EXPECT_EQ(code, "654321");
  EXPECT_EQ(s.dialCount(), 1u);
}

TEST(AgentLink, MessagesBeforeAnyConnectionAreDropped) {
  WsServer s;
  auto a = agent::Agent::create(cfgFor(s), fastTiming());
  a->send({{"type", "early"}});
  Running r(a);
  ASSERT_FALSE(
      s.waitFor([](const std::string& m) { return m.find("ping") != std::string::npos; }).empty());
  for (const auto& m : s.received()) EXPECT_EQ(m.find("early"), std::string::npos);
}

TEST(AgentLink, UnparsableServerIsReportedAndRetried) {
  std::atomic<int> lost{0};
  agent::Config cfg;
  cfg.Server = "::not a url";
  cfg.Mode = agent::kAttended;
  cfg.OnStatus = [&](const std::string& t) {
    if (t.rfind("Connection lost (", 0) == 0) lost++;
  };
  auto a = agent::Agent::create(cfg, fastTiming());
  std::thread run([a] { a->Run(); });
  for (int i = 0; i < 100 && lost < 2; i++) std::this_thread::sleep_for(20ms);
  a->Stop();
  run.join();
  EXPECT_GE(lost.load(), 2);
}

}  // namespace
