// Sessions over the in-process loopback stack: signalling, routing and the input channel.
#include <gtest/gtest.h>

#include <thread>

#include "rtc/loopback.h"
#include "session/session.h"
#include "util/thread.h"

using namespace std::chrono_literals;

namespace {

struct FakeOwner : session::Owner {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<util::Json> sent;
  std::vector<std::pair<std::string, bool>> ended;
  std::string mode_ = "attended", level_ = "gold";

  void send(const util::Json& m) override {
    std::lock_guard lk(mu);
    sent.push_back(m);
    cv.notify_all();
  }
  void status(const std::string&) override {}
  // Like the agent's, when set: ending a session closes it.
  std::weak_ptr<session::Session> closeOnEnd;
  void endSession(const std::string& id, bool sendEnd) override {
    {
      std::lock_guard lk(mu);
      ended.emplace_back(id, sendEnd);
      cv.notify_all();
    }
    if (auto s = closeOnEnd.lock()) s->close();
  }
  const std::string& mode() const override { return mode_; }
  const std::string& level() const override { return level_; }

  bool waitEnded(std::chrono::milliseconds d = 2000ms) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return !ended.empty(); });
  }
  util::Json waitSent(const std::function<bool(const util::Json&)>& pred) {
    std::unique_lock lk(mu);
    util::Json found;
    cv.wait_for(lk, 2s, [&] {
      for (auto& m : sent)
        if (pred(m)) return found = m, true;
      return false;
    });
    return found;
  }
};

struct Recorder {
  std::mutex mu;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return events;
  }
};

struct Harness {
  std::shared_ptr<FakeOwner> owner = std::make_shared<FakeOwner>();
  rtc::loopback::Pair pair;
  Recorder rec;
  std::vector<session::Rect> mons = {{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}};
  std::shared_ptr<session::Session> s;

  explicit Harness(tools::Policy policy = {}, bool relay = false,
                   std::chrono::milliseconds iceWait = 5000ms) {
    session::Session::Options o;
    o.policy = policy;
    o.relayOnly = relay;
    o.timing.iceWait = iceWait;
    o.peerFactory = [this](const rtc::Configuration& c) { return pair.create(c); };
    session::Hooks h;
    h.hostName = [] { return std::string("host1"); };
    h.osName = [] { return std::string("linux"); };
    h.offerWantsH264 = [](const std::string& sdp) { return sdp.find("H264") != std::string::npos; };
    h.attachVideo = [](rtc::PeerConnection&, const video::SessionLink&) { return false; };
    h.monitors = [this] { return mons; };
    h.mouseMove = [this](const session::Rect& r, double x, double y) {
      rec.add("move " + std::to_string(r.left) + "," + std::to_string(r.right) + " " +
              std::to_string(x) + "," + std::to_string(y));
    };
    h.mouseButton = [this](int b, bool d) {
      rec.add("button " + std::to_string(b) + (d ? " down" : " up"));
    };
    h.key = [this](const std::string& k, bool d) { rec.add("key " + k + (d ? " down" : " up")); };
    h.sendCtrlAltDel = [this] { rec.add("secure attention"); };
    h.startTools = [this](rtc::DataChannelPtr, const tools::Policy&, const util::Event*,
                          const std::string&, std::shared_ptr<const void>) { rec.add("tools"); };
    h.startFiles = [this](rtc::DataChannelPtr, const util::Event*) { rec.add("files"); };
    o.hooks = h;
    s = session::Session::newSession(owner, "s1", "Ann", o);
  }
  ~Harness() { s->close(); }

  void connect(bool video = false) {
    s->setICE({});
    s->pushSignal({{"sdp", {{"type", "offer"}, {"sdp", pair.makeOffer(video).sdp}}}});
    owner->waitSent([](const util::Json& m) { return m["data"].contains("sdp"); });
  }
  void input(const std::string& msg) { s->handleInput(msg); }
};

util::Json cand(const std::string& c) {
  return {{"candidate", {{"candidate", c}, {"sdpMLineIndex", 0}}}};
}

// A session whose signalling task the system refuses is not made (the caller ends it), and the
// program goes on.
TEST(Session, NoSignallingTaskNoSession) {
  auto owner = std::make_shared<FakeOwner>();
  util::refuseThreadStartsForTest(true);
  auto s = session::Session::newSession(owner, "s1", "Ann", {});
  util::refuseThreadStartsForTest(false);
  EXPECT_EQ(s, nullptr);
}

TEST(Session, CandidatesBeforeTheOfferAreAppliedInOrderBeforeTheAnswer) {
  Harness h;
  h.s->setICE({});
  h.s->pushSignal(cand("candidate:1 1 udp 1 10.0.0.1 1 typ host"));
  h.s->pushSignal(cand("candidate:2 1 udp 1 10.0.0.1 2 typ host"));
  h.s->pushSignal({{"sdp", {{"type", "offer"}, {"sdp", h.pair.makeOffer(false).sdp}}}});
  auto answer = h.owner->waitSent([](const util::Json& m) { return m["data"].contains("sdp"); });
  ASSERT_FALSE(answer.is_null());
  EXPECT_EQ(answer["type"], "signal");
  EXPECT_EQ(answer["session"], "s1");
  EXPECT_EQ(answer["data"]["sdp"]["type"], "answer");
  auto calls = h.pair.calls();
  std::vector<std::string> want = {
      "setRemote:offer", "candidate:candidate:1 1 udp 1 10.0.0.1 1 typ host",
      "candidate:candidate:2 1 udp 1 10.0.0.1 2 typ host", "createAnswer", "setLocal:answer"};
  ASSERT_GE(calls.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + want.size()), want);
}

TEST(Session, ACandidateAfterAFailedOfferIsQueued) {
  Harness h;
  h.s->setICE({});
  h.pair.failNextSetRemote("bad sdp");
  h.s->pushSignal({{"sdp", {{"type", "offer"}, {"sdp", "v=0"}}}});
  h.s->pushSignal(cand("candidate:9 1 udp 1 10.0.0.1 9 typ host"));
  h.s->pushSignal({{"sdp", {{"type", "answer"}, {"sdp", "ignored"}}}});
  h.s->pushSignal({{"sdp", {{"type", "offer"}, {"sdp", h.pair.makeOffer(false).sdp}}}});
  h.owner->waitSent([](const util::Json& m) { return m["data"].contains("sdp"); });
  auto calls = h.pair.calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "setRemote:offer:failed");
  EXPECT_EQ(calls[1], "setRemote:offer");
  EXPECT_EQ(calls[2], "candidate:candidate:9 1 udp 1 10.0.0.1 9 typ host");
}

TEST(Session, OnlyTheFirstIceListCountsAndRelayOnlyReachesTheStack) {
  Harness h({}, /*relay=*/true);
  rtc::IceServer a;
  a.urls = {"turn:10.0.0.1:3478?transport=udp"};
  rtc::IceServer b;
  b.urls = {"stun:10.0.0.2:3478"};
  h.s->setICE({a});
  h.s->setICE({b});
  for (int i = 0; i < 200 && !h.pair.configuration(); i++) std::this_thread::sleep_for(5ms);
  auto cfg = h.pair.configuration();
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->iceServers.size(), 1u);
  EXPECT_EQ(cfg->iceServers[0].urls[0], "turn:10.0.0.1:3478?transport=udp");
  EXPECT_EQ(cfg->policy, rtc::TransportPolicy::Relay);
}

TEST(Session, NoIceListEndsTheSessionWithEnd) {
  Harness h({}, false, 50ms);
  ASSERT_TRUE(h.owner->waitEnded());
  EXPECT_EQ(h.owner->ended[0], std::make_pair(std::string("s1"), true));
  EXPECT_EQ(h.pair.createCount(), 0);
}

TEST(Session, FailedAndClosedStatesEndTheSession) {
  for (auto st : {rtc::PeerState::Failed, rtc::PeerState::Closed}) {
    Harness h;
    h.connect();
    h.pair.injectState(rtc::PeerState::Disconnected);
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(h.owner->ended.empty());
    h.pair.injectState(st);
    ASSERT_TRUE(h.owner->waitEnded());
    EXPECT_EQ(h.owner->ended[0], std::make_pair(std::string("s1"), true));
  }
}

TEST(Session, ChannelsAreRoutedByExactLabel) {
  tools::Policy blocked;
  blocked.BlockFiles = true;
  Harness h(blocked);
  h.connect();
  h.pair.openChannel("files");
  h.pair.openChannel("tools");
  auto file = h.pair.openChannel("file");
  h.pair.idle();
  ASSERT_TRUE(file->waitReceived(1, 2000ms));
  EXPECT_EQ(file->received()[0].data,
            R"({"error":"File transfer is turned off for this account"})");
  EXPECT_EQ(h.rec.get(), std::vector<std::string>{"tools"});

  Harness open;
  open.connect();
  open.pair.openChannel("file");
  open.pair.idle();
  EXPECT_EQ(open.rec.get(), std::vector<std::string>{"files"});
}

TEST(Session, InfoReportsJpegWithoutATrack) {
  Harness h;
  h.connect(/*video=*/true);  // the offer has video, but no track was added
  auto input = h.pair.openChannel("input");
  ASSERT_TRUE(input->waitReceived(1, 2000ms));
  auto info = util::parseJson(input->received()[0].data);
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (util::Json{{"t", "info"},
                               {"host", "host1"},
                               {"os", "linux"},
                               {"monitors", 2},
                               {"mode", "attended"},
                               {"level", "gold"},
                               {"codec", "jpeg"}}));
}

TEST(Session, QualityAndMonitorSettings) {
  struct Case {
    const char* msg;
    int quality, fps;
  } cases[] = {
      {R"({"t":"quality","q":96,"fps":61})", 70, 20}, {R"({"t":"quality","q":20,"fps":2})", 20, 2},
      {R"({"t":"quality","q":95,"fps":60})", 95, 60}, {R"({"t":"quality","q":50})", 50, 20},
      {R"({"t":"quality","q":19,"fps":1})", 70, 20},
  };
  for (const auto& c : cases) {
    Harness h;
    h.input(c.msg);
    auto st = h.s->settings();
    EXPECT_EQ(st.quality, c.quality) << c.msg;
    EXPECT_EQ(st.fps, c.fps) << c.msg;
    EXPECT_TRUE(st.full) << c.msg;
    EXPECT_FALSE(st.wantIDR) << c.msg;  // no track: only a full picture
  }
  Harness h;
  h.input(R"({"t":"refresh"})");
  EXPECT_TRUE(h.s->settings().wantIDR);
  h.input(R"({"t":"mon","i":5})");
  EXPECT_EQ(h.s->settings().monitor, 5);
}

TEST(Session, PointerFollowsTheShownMonitor) {
  Harness h;
  h.input(R"({"t":"mon","i":1})");
  h.input(R"({"t":"md","x":0.5,"y":0.5,"b":2})");
  h.input(R"({"t":"mon","i":5})");
  h.input(R"({"t":"mm","x":0.25,"y":0})");
  h.input(R"({"t":"mon","i":-1})");
  h.input(R"({"t":"mu","x":1,"y":1,"b":2})");
  h.input(R"({"t":"md","x":0.5,"y":0.5,"b":1.0})");  // a fraction for an integer: ignored
  EXPECT_EQ(h.rec.get(),
            (std::vector<std::string>{"move 1920,3840 0.500000,0.500000", "button 2 down",
                                      "move 0,1920 0.250000,0.000000",
                                      "move 0,1920 1.000000,1.000000", "button 2 up"}));
}

TEST(Session, CombosPressInOrderAndReleaseInReverse) {
  Harness h;
  h.input(R"({"t":"combo","keys":["ControlLeft","AltLeft","Delete"]})");
  EXPECT_EQ(h.rec.get(),
            (std::vector<std::string>{"key ControlLeft down", "key AltLeft down", "key Delete down",
                                      "key Delete up", "key AltLeft up", "key ControlLeft up"}));
}

TEST(Session, CtrlAltDelIsRequestedAsTheSecureAttentionSequence) {
  Harness h;
  h.input(R"({"t":"cad"})");
  EXPECT_EQ(h.rec.get(), (std::vector<std::string>{"secure attention"}));
}

TEST(Session, EndFromTheViewerSendsEnd) {
  Harness h;
  h.input(R"({"t":"end"})");
  ASSERT_TRUE(h.owner->waitEnded());
  EXPECT_EQ(h.owner->ended[0], std::make_pair(std::string("s1"), true));
}

TEST(Session, NothingQueuedBehindEndReachesTheDesktop) {
  Harness h;
  h.owner->closeOnEnd = h.s;
  h.connect();
  auto input = h.pair.openChannel("input");
  h.pair.idle();
  ASSERT_TRUE(input->sendText(R"({"t":"mm","x":0.5,"y":0.5})"));
  ASSERT_TRUE(input->sendText(R"({"t":"end"})"));
  for (const char* m : {R"({"t":"mm","x":0.1,"y":0.1})", R"({"t":"kd","code":"KeyA"})",
                        R"({"t":"combo","keys":["ControlLeft","KeyV"]})"})
    (void)input->sendText(m);
  h.pair.idle();
  ASSERT_TRUE(h.owner->waitEnded());
  EXPECT_TRUE(h.s->closed().raised());
  EXPECT_EQ(h.rec.get(), (std::vector<std::string>{"move 0,1920 0.500000,0.500000"}));
  // And after close, directly.
  h.input(R"({"t":"kd","code":"KeyB"})");
  EXPECT_EQ(h.rec.get().size(), 1u);
}

TEST(Session, CloseTwiceActsOnce) {
  Harness h;
  h.connect();
  h.s->close();
  h.s->close();
  EXPECT_TRUE(h.s->closed().raised());
  auto calls = h.pair.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "close"), 1);
}

}  // namespace
