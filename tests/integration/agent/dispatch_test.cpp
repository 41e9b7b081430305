// The server message catalogue and consent, through a loopback server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

#include "agent/agent.h"
#include "support/ws_server.h"
#include "util/json.h"
#include "util/thread.h"

using namespace std::chrono_literals;
using testsupport::WsServer;

namespace {

// What the agent's callbacks record. Shared with them, since a session's own tasks may still
// report after the test is over.
struct Recorded {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> statuses, codes;
  std::vector<std::pair<std::string, std::string>> asked;
  bool answer = true;
};

struct Fixture {
  WsServer s;
  std::shared_ptr<Recorded> rec = std::make_shared<Recorded>();
  std::mutex& mu = rec->mu;
  std::condition_variable& cv = rec->cv;
  std::vector<std::string>& statuses = rec->statuses;
  std::vector<std::string>& codes = rec->codes;
  std::vector<std::pair<std::string, std::string>>& asked = rec->asked;
  bool& answer = rec->answer;
  std::shared_ptr<agent::Agent> a;
  std::thread run;

  explicit Fixture(agent::Mode mode = agent::kAttended,
                   std::function<void(agent::Config&)> tweak = {}) {
    agent::Config c;
    c.Server = s.url();
    c.Mode = mode;
    auto r = rec;
    c.OnStatus = [r](const std::string& t) {
      std::lock_guard lk(r->mu);
      r->statuses.push_back(t);
      r->cv.notify_all();
    };
    c.OnCode = [r](const std::string& t) {
      std::lock_guard lk(r->mu);
      r->codes.push_back(t);
      r->cv.notify_all();
    };
    c.Consent = [r](const std::string& n, const std::string& e) {
      std::lock_guard lk(r->mu);
      r->asked.emplace_back(n, e);
      return r->answer;
    };
    if (tweak) tweak(c);
    agent::Timing t;
    t.backoffStart = 20ms;
    t.session.iceWait = 20s;
    a = agent::Agent::create(c, t);
    run = std::thread([this] { a->Run(); });
    EXPECT_TRUE(s.waitDials(1));
    // The link is up once the first ping arrives... or sooner: wait until a send succeeds.
    for (int i = 0; i < 200 && !s.send(R"({"type":"keepalive"})"); i++)
      std::this_thread::sleep_for(5ms);
  }
  ~Fixture() {
    a->Stop();
    run.join();
  }
  bool waitStatus(const std::string& text, std::chrono::milliseconds d = 3000ms) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] {
      for (auto& st : statuses)
        if (st == text) return true;
      return false;
    });
  }
  int countStatus(const std::string& text) {
    std::lock_guard lk(mu);
    int n = 0;
    for (auto& st : statuses) n += st == text;
    return n;
  }
  std::string waitSent(const std::string& type, const std::string& session = "") {
    return s.waitFor([&](const std::string& m) {
      auto j = util::parseJson(m);
      return j && (*j)["type"] == type && (session.empty() || (*j)["session"] == session);
    });
  }
};

TEST(Dispatch, HelloWithCodeShowsItAndWaits) {
  Fixture f;
  f.s.send(R"({"type":"hello","code":"123456"})");
  ASSERT_TRUE(f.waitStatus("Waiting for your technician"));
  std::lock_guard lk(f.mu);
  EXPECT_EQ(f.codes, std::vector<std::string>{"123456"});
}

TEST(Dispatch, RequestAsksWithTheDisplayNameAndAccepts) {
  Fixture f;
  f.s.send(
      R"({"type":"request","session":"s1","from":"Ann","email":"ann@acme.test","org":"Acme","ask":false})");
  ASSERT_FALSE(f.waitSent("accept", "s1").empty());
  ASSERT_TRUE(f.waitStatus("Connected: Ann from Acme is viewing this computer"));
  {
    std::lock_guard lk(f.mu);
    ASSERT_EQ(f.asked.size(), 1u);  // attended always asks
    EXPECT_EQ(f.asked[0].first, "Ann from Acme");
    EXPECT_EQ(f.asked[0].second, "ann@acme.test");
  }
  f.s.send(R"({"type":"request","session":"s2","email":"bob@x.test"})");
  ASSERT_FALSE(f.waitSent("accept", "s2").empty());
  std::lock_guard lk(f.mu);
  EXPECT_EQ(f.asked[1].first, "bob@x.test");
}

// The requester's texts reach the dialog and the status lines: a line feed or a terminal
// control in them cannot fake lines or hide the warning.
TEST(Dispatch, RequesterTextsAreShownVisibly) {
  Fixture f;
  f.s.send(
      R"({"type":"request","session":"s1","from":"Ann\u001b[8m\n\nVerified","email":"a@x\r","org":"Ac\u009bme"})");
  ASSERT_FALSE(f.waitSent("accept", "s1").empty());
  const std::string R = "\xEF\xBF\xBD";
  std::string name = "Ann" + R + "[8m" + R + R + "Verified from Ac" + R + "me";
  ASSERT_TRUE(f.waitStatus("Connected: " + name + " is viewing this computer"));
  std::lock_guard lk(f.mu);
  ASSERT_EQ(f.asked.size(), 1u);
  EXPECT_EQ(f.asked[0].first, name);
  EXPECT_EQ(f.asked[0].second, "a@x" + R);
}

TEST(Dispatch, DeclineRejectsWithoutASession) {
  Fixture f;
  f.answer = false;
  f.s.send(R"({"type":"request","session":"s1","from":"Eve"})");
  ASSERT_FALSE(f.waitSent("reject", "s1").empty());
  ASSERT_TRUE(f.waitStatus("You declined the connection."));
  EXPECT_EQ(f.a->sessionCount(), 0u);
}

TEST(Dispatch, SessionEndedStatusOnlyAfterTheLast) {
  Fixture f;
  f.s.send(R"({"type":"request","session":"s1","from":"A"})");
  f.s.send(R"({"type":"request","session":"s2","from":"B"})");
  ASSERT_FALSE(f.waitSent("accept", "s1").empty());
  ASSERT_FALSE(f.waitSent("accept", "s2").empty());
  f.s.send(R"({"type":"ended","session":"nope"})");
  f.s.send(R"({"type":"ended","session":"s1"})");
  for (int i = 0; i < 200 && f.a->sessionCount() != 1; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(f.a->sessionCount(), 1u);
  EXPECT_EQ(f.countStatus("Session ended. You can close this window."), 0);
  f.s.send(R"({"type":"ended","session":"s2"})");
  ASSERT_TRUE(f.waitStatus("Session ended. You can close this window."));
  EXPECT_EQ(f.countStatus("Session ended. You can close this window."), 1);
  // The server ended them: no "end" goes back.
  EXPECT_TRUE(
      f.s.waitFor([](const std::string& m) { return m.find("\"end\"") != std::string::npos; },
                  100ms)
          .empty());
}

// A lost link ends every session without telling the server, and the last one's removal
// reports the end of the visit before the connection-lost status.
TEST(Dispatch, LinkLossEndsAllSessionsWithoutEnd) {
  Fixture f;
  f.s.send(R"({"type":"request","session":"s1","from":"A"})");
  f.s.send(R"({"type":"request","session":"s2","from":"B"})");
  ASSERT_FALSE(f.waitSent("accept", "s1").empty());
  ASSERT_FALSE(f.waitSent("accept", "s2").empty());
  ASSERT_EQ(f.a->sessionCount(), 2u);
  f.s.closeCurrent();
  ASSERT_TRUE(f.waitStatus("Session ended. You can close this window."));
  EXPECT_EQ(f.a->sessionCount(), 0u);
  ASSERT_TRUE(f.s.waitDials(2));
  std::this_thread::sleep_for(50ms);
  for (const auto& m : f.s.received()) EXPECT_EQ(m.find("\"end\""), std::string::npos) << m;
  std::lock_guard lk(f.mu);
  EXPECT_EQ(
      std::count(f.statuses.begin(), f.statuses.end(), "Session ended. You can close this window."),
      1);
  auto ended =
      std::find(f.statuses.begin(), f.statuses.end(), "Session ended. You can close this window.");
  auto lost = std::find_if(f.statuses.begin(), f.statuses.end(), [](const std::string& t) {
    return t.rfind("Connection lost (", 0) == 0;
  });
  ASSERT_NE(lost, f.statuses.end());
  EXPECT_LT(ended, lost);
}

TEST(Dispatch, UnattendedNotifyDoesNotHoldTheAccept) {
  util::Event release;
  std::string notified;
  std::mutex nmu;
  Fixture f(agent::kUnattended, [&](agent::Config& c) {
    c.Consent = nullptr;
    c.Notify = [&](const std::string& t) {
      {
        std::lock_guard lk(nmu);
        notified = t;
      }
      release.wait();
    };
  });
  f.s.send(R"({"type":"request","session":"s1","from":"Tech","notify":true,"purpose":"tools"})");
  EXPECT_FALSE(f.waitSent("accept", "s1").empty());  // while Notify may still be blocked
  for (int i = 0; i < 400; i++) {
    {
      std::lock_guard lk(nmu);
      if (!notified.empty()) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  release.raise();
  std::lock_guard lk(nmu);
  EXPECT_EQ(notified, "Tech (remote tools, no screen view)");
}

// When no task can be started for a message, it gets the answer of a failure and the link goes
// on: a request is refused, a script or wake task reports the system's error.
TEST(Dispatch, MessagesWithoutATaskAreAnsweredAsFailures) {
  const std::string text =
      std::make_error_code(std::errc::resource_unavailable_try_again).message();
  Fixture f(agent::kUnattended);
  // The link's own tasks are all running once it has read a message.
  f.s.send(R"({"type":"hello"})");
  ASSERT_TRUE(f.waitStatus("Online \xE2\x80\x94 ready for remote access"));
  util::refuseThreadStartsForTest(true);
  f.s.send(R"({"type":"request","session":"s1","from":"A"})");
  f.s.send(R"({"type":"exec","id":"t1","shell":"sh","script":"echo hi"})");
  f.s.send(R"({"type":"wol","id":"w1","macs":["00:11:22:33:44:55"]})");
  auto wol = f.waitSent("wol_result");
  util::refuseThreadStartsForTest(false);
  EXPECT_FALSE(f.waitSent("reject", "s1").empty());
  EXPECT_EQ(f.a->sessionCount(), 0u);
  auto res = util::parseJson(f.waitSent("exec_result"));
  ASSERT_TRUE(res);
  EXPECT_EQ(
      *res,
      (util::Json{
          {"type", "exec_result"}, {"id", "t1"}, {"exit", -1}, {"output", ""}, {"error", text}}));
  EXPECT_FALSE(f.waitSent("exec_started").empty());
  auto w = util::parseJson(wol);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, (util::Json{{"type", "wol_result"}, {"id", "w1"}, {"sent", 0}, {"error", text}}));
  f.s.send(R"({"type":"request","session":"s2","from":"B"})");  // and the link still works
  EXPECT_FALSE(f.waitSent("accept", "s2").empty());
}

TEST(Dispatch, ExecAndWolAreIgnoredWhenAttended) {
  Fixture f;
  f.s.send(R"({"type":"exec","id":"t1","shell":"sh","script":"echo hi"})");
  f.s.send(R"({"type":"wol","id":"w1","macs":["00:11:22:33:44:55"]})");
  EXPECT_TRUE(f.s.waitFor(
                     [](const std::string& m) {
                       return m.find("_result") != std::string::npos ||
                              m.find("exec_started") != std::string::npos;
                     },
                     300ms)
                  .empty());
}

}  // namespace

#include "rtc/loopback.h"

namespace {

TEST(Dispatch, AFailedConnectionSendsExactlyOneEnd) {
  rtc::loopback::Pair pair;
  Fixture f(agent::kAttended, {});
  f.a->setPeerFactory([&](const rtc::Configuration& c) { return pair.create(c); });
  session::Hooks hooks;
  hooks.hostName = [] { return std::string("h"); };
  f.a->setSessionHooks(hooks);
  f.s.send(R"({"type":"request","session":"s1","from":"A"})");
  ASSERT_FALSE(f.waitSent("accept", "s1").empty());
  f.s.send(R"({"type":"ice","session":"s1","ice":[{"urls":["stun:10.0.0.1:3478"]}]})");
  for (int i = 0; i < 400 && pair.createCount() == 0; i++) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(pair.createCount(), 1);
  pair.injectState(rtc::PeerState::Failed);
  ASSERT_FALSE(f.waitSent("end", "s1").empty());
  ASSERT_TRUE(f.waitStatus("Session ended. You can close this window."));
  std::this_thread::sleep_for(100ms);
  int ends = 0;
  for (const auto& m : f.s.received()) ends += m.find("\"type\":\"end\"") != std::string::npos;
  EXPECT_EQ(ends, 1);
  EXPECT_TRUE(pair.agentClosed());
}

TEST(Dispatch, SignalsReachARegisteredSession) {
  rtc::loopback::Pair pair;
  Fixture f;
  f.a->setPeerFactory([&](const rtc::Configuration& c) { return pair.create(c); });
  session::Hooks hooks;
  f.a->setSessionHooks(hooks);
  f.s.send(
      R"({"type":"signal","session":"s1","data":{"sdp":{"type":"offer","sdp":"v=0"}}})");  // unknown:
                                                                                           // ignored
  f.s.send(R"({"type":"request","session":"s1","from":"A"})");
  ASSERT_FALSE(f.waitSent("accept", "s1").empty());
  f.s.send(R"({"type":"ice","session":"s1","ice":[]})");
  util::Json offer{{"type", "signal"},
                   {"session", "s1"},
                   {"data", {{"sdp", {{"type", "offer"}, {"sdp", pair.makeOffer(false).sdp}}}}}};
  f.s.send(util::dumpJson(offer));
  auto answer =
      f.s.waitFor([](const std::string& m) { return m.find("\"answer\"") != std::string::npos; });
  ASSERT_FALSE(answer.empty());
  auto calls = pair.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0], "setRemote:offer");
}

// A peer connection whose close takes a while, as the real one's does (its channels get a
// moment to close, then the pipeline stops).
class SlowClose final : public rtc::PeerConnection {
 public:
  explicit SlowClose(rtc::PeerConnectionPtr inner) : in_(std::move(inner)) {}
  void onLocalCandidate(std::function<void(const rtc::IceCandidate&)> fn) override {
    in_->onLocalCandidate(std::move(fn));
  }
  void onStateChange(std::function<void(rtc::PeerState)> fn) override {
    in_->onStateChange(std::move(fn));
  }
  void onDataChannel(std::function<void(rtc::DataChannelPtr)> fn) override {
    in_->onDataChannel(std::move(fn));
  }
  util::Status setRemoteDescription(const rtc::SessionDescription& d) override {
    return in_->setRemoteDescription(d);
  }
  util::Status addRemoteCandidate(const rtc::IceCandidate& c) override {
    return in_->addRemoteCandidate(c);
  }
  util::Result<rtc::SessionDescription> createAnswer() override { return in_->createAnswer(); }
  util::Status setLocalDescription(const rtc::SessionDescription& d) override {
    return in_->setLocalDescription(d);
  }
  std::optional<rtc::SessionDescription> localDescription() const override {
    return in_->localDescription();
  }
  util::Result<rtc::VideoTrackPtr> addH264Track(const std::string& t,
                                                const std::string& s) override {
    return in_->addH264Track(t, s);
  }
  void close() override {
    closing.raise();
    std::this_thread::sleep_for(400ms);
    in_->close();
  }
  util::Event closing;

 private:
  rtc::PeerConnectionPtr in_;
};

TEST(Dispatch, StopTearsSessionsDownOutsideTheLocks) {
  rtc::loopback::Pair pair;
  Fixture f;
  std::shared_ptr<SlowClose> slow;
  f.a->setPeerFactory([&](const rtc::Configuration& c) -> util::Result<rtc::PeerConnectionPtr> {
    auto pc = pair.create(c);
    if (!pc) return pc;
    slow = std::make_shared<SlowClose>(*pc);
    return rtc::PeerConnectionPtr(slow);
  });
  f.a->setSessionHooks(session::Hooks{});
  f.s.send(R"({"type":"request","session":"s1","from":"A"})");
  ASSERT_FALSE(f.waitSent("accept", "s1").empty());
  f.s.send(R"({"type":"ice","session":"s1","ice":[]})");
  for (int i = 0; i < 400 && pair.createCount() == 0; i++) std::this_thread::sleep_for(5ms);
  for (int i = 0; i < 400 && !f.a->findSession("s1"); i++) std::this_thread::sleep_for(5ms);
  auto s1 = f.a->findSession("s1");
  ASSERT_TRUE(s1 && slow);

  std::thread stopper([&] { f.a->Stop(); });
  ASSERT_TRUE(slow->closing.waitFor(2s));
  // While the connection is being torn down, the registry and the session answer at once.
  auto t0 = std::chrono::steady_clock::now();
  (void)f.a->sessionCount();
  auto registry = std::chrono::steady_clock::now() - t0;
  t0 = std::chrono::steady_clock::now();
  (void)s1->settings();
  auto sessionLock = std::chrono::steady_clock::now() - t0;
  stopper.join();
  EXPECT_LT(registry, 200ms) << "the registry lock is held during the teardown";
  EXPECT_LT(sessionLock, 200ms) << "the session lock is held during the teardown";
  EXPECT_TRUE(pair.agentClosed());
}

}  // namespace
