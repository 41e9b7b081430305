#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "mf_fake.h"
#include "rtc/loopback.h"
#include "unit/video/capture_fakes.h"
#include "video/encoder.h"
#include "video/h264_mf.h"
#include "video/rate.h"
#include "video/video_loop.h"

namespace video {
namespace {

using namespace std::chrono_literals;

// A screen of one monitor whose picture changes only when the test says so; the fast capturer
// is never available, so frames come from the standard copy at the session's frame rate.
class scriptedScreen final : public screenSource {
 public:
  explicit scriptedScreen(int w, int h) : w_(w), h_(h) {}
  MonitorListPtr monitors() override {
    return std::make_shared<const MonitorList>(MonitorList{{0, 0, w_, h_}});
  }
  util::Result<fastCapturerPtr> openFast(const MonitorRect&) override {
    return util::fail("desktop duplication: not here");
  }
  util::Result<Frame> copy(const MonitorRect& r) override {
    Frame f;
    f.W = r.width();
    f.H = r.height();
    f.Stride = 4 * f.W;
    f.BGRA = true;
    f.Pix.resize(static_cast<std::size_t>(f.Stride) * f.H);
    const int v = version.load();
    for (int y = 0; y < f.H; ++y) {
      for (int x = 0; x < f.W; ++x) {
        std::uint8_t* p = &f.Pix[static_cast<std::size_t>(y * f.Stride + 4 * x)];
        p[0] = static_cast<std::uint8_t>(x + v * 40);
        p[1] = static_cast<std::uint8_t>(y);
        p[2] = static_cast<std::uint8_t>((x ^ y) + v);
        p[3] = 255;
      }
    }
    return f;
  }
  std::atomic<int> version{0};

 private:
  int w_, h_;
};

// True when the Annex B stream holds an IDR slice (NAL type 5).
bool hasIDR(const std::string& b) {
  for (std::size_t i = 0; i + 3 < b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && (b[i + 3] & 0x1f) == 5) return true;
  }
  return false;
}

class envNoHW {
 public:
  envNoHW() {
    const char* v = std::getenv("ORVANE_NO_HW");
    had_ = v != nullptr;
    if (v) old_ = v;
    setenv("ORVANE_NO_HW", "1", 1);
  }
  ~envNoHW() {
    if (had_) {
      setenv("ORVANE_NO_HW", old_.c_str(), 1);
    } else {
      unsetenv("ORVANE_NO_HW");
    }
    setHWEncoderFactory(nullptr);
  }

 private:
  bool had_ = false;
  std::string old_;
};

struct session {
  std::mutex mu;
  Settings settings;
  util::Event closed;
  std::mutex sentMu;
  std::vector<util::Json> reports;
  SessionLink link;
  rtc::loopback::Pair pair;
  rtc::loopback::ViewerChannelPtr viewer;
  std::thread loop, capture;
  std::atomic<bool> ended{false};
  // Held by every task that has the link (the RTCP reader is detached): the fixture waits for it.
  std::shared_ptr<int> alive = std::make_shared<int>(0);

  session() {
    link.keepAlive = alive;
    link.mu = &mu;
    link.settings = &settings;
    link.closed = &closed;
    link.id = "test";
    link.sendInput = [this](const util::Json& j) {
      std::lock_guard<std::mutex> lock(sentMu);
      reports.push_back(j);
    };
    auto pc = pair.agent();
    EXPECT_TRUE(pc->setRemoteDescription(pair.makeOffer(true)).ok());
    EXPECT_TRUE(attachVideo(*pc, link));
    viewer = pair.openChannel("screen");
  }

  void start(std::shared_ptr<screenSource> screen, videoTiming t = {}) {
    videoLoopOptions o;
    o.screen = std::move(screen);
    o.timing = t;
    o.captureThread = &capture;
    // videoLoop hands its capture thread out; it is joined after the loop in ~session.
    loop = std::thread([this, o] {
      videoLoop(link, viewer->agentEnd(), o);
      ended = true;
    });
  }

  std::vector<util::Json> reportsCopy() {
    std::lock_guard<std::mutex> lock(sentMu);
    return reports;
  }

  // Binary messages on the screen channel.
  std::vector<std::string> geometry() const {
    std::vector<std::string> out;
    for (auto& m : viewer->received()) {
      if (!m.isText) out.push_back(m.data);
    }
    return out;
  }

  bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return cond();
  }

  ~session() {
    closed.raise();
    if (loop.joinable()) loop.join();
    if (capture.joinable()) capture.join();
    pair.agent()->close();
    link = SessionLink{};
    for (int i = 0; i < 400 && alive.use_count() > 1; i++) std::this_thread::sleep_for(5ms);
  }
};

TEST(VideoRate, ReceptionReportRule) {
  struct tc {
    std::int64_t rate;
    std::uint8_t lost;
    std::int64_t want;
  };
  const tc cases[] = {
      {3000000, 0, 3240000}, {3900000, 0, 4000000}, {4000000, 64, 3000000}, {4000000, 10, 4000000},
      {3000000, 5, 3240000}, {3000000, 6, 3000000}, {3000000, 20, 3000000}, {3000000, 21, 2250000},
      {350000, 255, 300000}, {300000, 255, 300000},
  };
  for (const tc& c : cases) {
    std::mutex mu;
    Settings s;
    s.vTarget = 4000000;
    s.vBitrate = c.rate;
    SessionLink link;
    link.mu = &mu;
    link.settings = &s;
    rtc::RtcpPacket rr;
    rr.kind = rtc::RtcpPacket::Kind::ReceiverReport;
    rr.fractionLost = {c.lost};
    applyRTCP(link, {rr});
    EXPECT_EQ(s.vBitrate, c.want) << c.rate << " lost " << int(c.lost);
    EXPECT_EQ(s.rateDirty, c.want != c.rate);
    EXPECT_FALSE(s.wantIDR);
  }
}

TEST(VideoRate, EveryBlockCountsAndPictureLossAsksForAKeyFrame) {
  std::mutex mu;
  Settings s;
  s.vTarget = 8000000;
  s.vBitrate = 1000000;
  SessionLink link;
  link.mu = &mu;
  link.settings = &s;
  rtc::RtcpPacket rr{rtc::RtcpPacket::Kind::ReceiverReport, {0, 0}};
  rtc::RtcpPacket other{rtc::RtcpPacket::Kind::Other, {}};
  applyRTCP(link, {rr, other});
  EXPECT_EQ(s.vBitrate, 1166400);
  EXPECT_FALSE(s.wantIDR);
  for (auto kind : {rtc::RtcpPacket::Kind::PictureLoss, rtc::RtcpPacket::Kind::FullIntra}) {
    s.wantIDR = false;
    applyRTCP(link, {rtc::RtcpPacket{kind, {}}});
    EXPECT_TRUE(s.wantIDR);
  }
}

// The viewer's estimate (REMB) and its retransmission requests put a ceiling on the rate the
// loss rule gives; without an estimate the rule alone decides.
TEST(VideoRate, CeilingFromTheViewersEstimate) {
  using K = rtc::RtcpPacket::Kind;
  auto remb = [](std::uint64_t bps) { return rtc::RtcpPacket{K::ReceiverEstimate, {}, bps}; };
  auto nack = [](std::uint64_t n) { return rtc::RtcpPacket{K::Nack, {}, n}; };
  auto rr = [](std::uint8_t lost) { return rtc::RtcpPacket{K::ReceiverReport, {lost}}; };
  struct Step {
    int ms;
    std::vector<rtc::RtcpPacket> packets;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::int64_t asked;  // of the encoder, after the last step
    std::int64_t rule;   // vBitrate, the loss rule's rate
    bool dirty;          // the last step asked the encoder for a new rate
  };
  const Case cases[] = {
      {"no estimate: the rule alone", {{0, {rr(0)}}, {1000, {nack(50)}}}, 4000000, 4000000, false},
      // An estimate that never fell follows what arrived (a still screen: little): no ceiling.
      {"an estimate that only rose",
       {{0, {remb(300000)}}, {1000, {remb(320000)}}},
       4000000,
       4000000,
       false},
      {"a capped path", {{0, {remb(4000000)}}, {300, {remb(800000)}}}, 680000, 4000000, true},
      {"the same estimate again",
       {{0, {remb(4000000)}}, {300, {remb(800000)}}, {800, {remb(800000)}}},
       680000,
       4000000,
       false},
      {"a small drop is no sign",
       {{0, {remb(4000000)}}, {300, {remb(3900000)}}},
       4000000,
       4000000,
       false},
      {"the cap lifted",
       {{0, {remb(1000000)}}, {300, {remb(800000)}}, {1300, {remb(3000000)}}},
       2550000,
       4000000,
       true},
      {"above the rule's rate",
       {{0, {remb(20000000)}}, {300, {remb(10000000)}}},
       4000000,
       4000000,
       false},
      {"never below the floor",
       {{0, {remb(1000000)}}, {300, {remb(200000)}}},
       300000,
       4000000,
       true},
      {"retransmissions take their share",
       {{0, {remb(2000000)}}, {300, {remb(1000000), nack(20)}}},
       658000,
       4000000,
       true},
      {"for one second",
       {{0, {remb(2000000)}}, {300, {remb(1000000), nack(20)}}, {1300, {rr(0)}}},
       850000,
       4000000,
       true},
      {"loss lowers the rule under the ceiling",
       {{0, {remb(4000000)}}, {10, {remb(3000000)}}, {100, {rr(64)}}, {200, {rr(64)}}},
       2250000,
       2250000,
       true},
      {"an estimate that stopped coming",
       {{0, {remb(4000000)}}, {300, {remb(800000)}}, {5300, {rr(0)}}},
       4000000,
       4000000,
       true},
  };

  for (const Case& c : cases) {
    std::mutex mu;
    Settings s;
    s.vTarget = s.vBitrate = s.vAsked = 4000000;  // as a new encoder starts
    SessionLink link;
    link.mu = &mu;
    link.settings = &s;
    const auto t0 = pathRate::clock::now();
    pathRate::clock::time_point at = t0;
    for (const Step& st : c.steps) {
      s.rateDirty = false;
      at = t0 + std::chrono::milliseconds(st.ms);
      applyRTCP(link, st.packets, at);
    }
    EXPECT_EQ(s.path.limit(s.vBitrate, at), c.asked) << c.what;
    EXPECT_EQ(s.vBitrate, c.rule) << c.what;
    EXPECT_EQ(s.rateDirty, c.dirty) << c.what;
  }
}

// A receiver's estimate falls towards what arrives while the screen is still: that says nothing
// about the path, so it must not hold the picture back once the screen moves again.
TEST(VideoRate, AFallWhileSendingLessThanTheEstimateIsNoCeiling) {
  using namespace std::chrono_literals;
  const auto t0 = pathRate::clock::now();
  {
    pathRate p;
    p.sent(1000, t0);  // a still screen: 8 kbit in the last second
    p.estimate(2000000, t0);
    p.estimate(600000, t0 + 500ms);
    p.estimate(300000, t0 + 900ms);
    EXPECT_EQ(p.limit(4000000, t0 + 900ms), 4000000) << "a still screen's drift set a ceiling";
    // The screen moves: the estimate climbing back from where it drifted is no fall either.
    for (int i = 0; i < 10; ++i) p.sent(50000, t0 + 1000ms + i * 30ms);
    p.estimate(320000, t0 + 1300ms);
    EXPECT_EQ(p.limit(4000000, t0 + 1300ms), 4000000);
  }
  {
    pathRate p;
    for (int i = 0; i < 10; ++i) p.sent(50000, t0 + i * 30ms);  // 4 Mbit/s
    p.estimate(2000000, t0 + 300ms);
    p.estimate(700000, t0 + 600ms);  // the path carries less than we send
    EXPECT_EQ(p.limit(4000000, t0 + 600ms), 595000);
    // Still again: the drift below the ceiling leaves it where the path put it.
    p.estimate(100000, t0 + 2000ms);
    EXPECT_EQ(p.limit(4000000, t0 + 2000ms), 595000);
  }
}

// Above the viewer's estimate, which climbs a few per cent a second: once the estimate set a
// ceiling, the round trips show no queue and the pictures use most of the ceiling, it is raised
// step by step while the reports after each step still show none; a queue takes it back below
// the last good step, a fall of the estimate ends it; no probing without round trips.
TEST(VideoRate, ProbingAboveTheEstimate) {
  using namespace std::chrono_literals;
  const auto t0 = pathRate::clock::now();
  struct Run {
    pathRate p;
    pathRate::clock::time_point t;
    std::int64_t asked = 0;
    // Pictures at 880 kbit/s every 30 ms; every 210 ms the viewer's estimate (800 kbit/s once
    // it fell) and a report on a sender report sent 10 ms before it, with `rtt` as the round trip.
    void until(pathRate::clock::time_point end, std::chrono::milliseconds rtt,
               bool reports = true) {
      for (int i = 0; t < end; ++i, t += 30ms) {
        p.sent(3300, t);
        if (i % 7 == 0 && p.estimated()) p.estimate(800000, t);
        if (reports && i % 7 == 0) p.roundTrip(rtt, 10ms, t);
        asked = p.limit(4000000, t);
      }
    }
  };
  auto engaged = [&](Run& r, bool reports = true,
                     std::chrono::milliseconds rtt = std::chrono::milliseconds(5)) {
    r.t = t0;
    r.until(t0 + 1000ms, rtt, reports);
    r.p.estimate(2000000, r.t);
    r.p.estimate(800000, r.t + 10ms);
  };

  Run r;
  engaged(r);
  r.until(t0 + 2900ms, 5ms);
  EXPECT_EQ(r.asked, 680000) << "a probe before the estimate held for a while";
  r.until(t0 + 5200ms, 5ms);
  // 800,000 x 1.15 x 1.4 x 1.4; then the pictures (880 kbit/s) use too little of it to learn
  // more, and it stays.
  EXPECT_EQ(r.asked, 1803200 * 85 / 100);
  r.until(t0 + 6700ms, 5ms);
  EXPECT_EQ(r.asked, 1803200 * 85 / 100);
  r.until(r.t + 30ms, 40ms);  // a queue: back below the last step that showed none
  const std::int64_t backed = r.asked;
  EXPECT_LT(backed, 1803200 * 85 / 100);
  EXPECT_GE(backed, 680000);
  r.until(r.t + 1900ms, 5ms);
  EXPECT_EQ(r.asked, backed) << "the next step waits";
  r.p.estimate(500000, r.t);  // the estimate falls: the probe ends
  EXPECT_EQ(r.p.limit(4000000, r.t), 425000);

  Run quiet;
  engaged(quiet, false);
  quiet.until(t0 + 6700ms, 5ms, false);
  EXPECT_EQ(quiet.asked, 680000) << "probed without round trips";

  Run stuck;  // a queue that stood from the first report on
  engaged(stuck, true, 400ms);
  stuck.until(t0 + 6700ms, 400ms);
  EXPECT_EQ(stuck.asked, 680000) << "probed on top of a standing queue";

  Run lost;
  engaged(lost);
  lost.until(t0 + 3500ms, 5ms);
  EXPECT_GT(lost.asked, 680000);
  lost.p.retransmissions(3, lost.t);  // the path dropped what the probe added
  EXPECT_LE(lost.p.limit(4000000, lost.t), 680000);
}

TEST(VideoRate, PacingFollowsThePathButNeverHoldsTheLowestRateBack) {
  const auto t = pathRate::clock::now();
  struct Case {
    const char* what;
    std::uint64_t first, then;  // two estimates: a fall of the second engages the ceiling
    std::int64_t pace;
  };
  const Case cases[] = {
      {"before the ceiling", 2000000, 2000000, 5000000},
      {"before the ceiling, a low estimate", 100000, 100000, minBitrate * 250 / 100},
      {"under the ceiling", 2000000, 800000, 1000000},
      {"under a ceiling below the lowest rate", 2000000, 150000, minBitrate * 125 / 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pathRate p;
    EXPECT_EQ(p.pacing(t), 0) << "without an estimate";
    p.sent(1 << 20, t);  // sending more than the estimate: a fall is the path's
    p.estimate(c.first, t);
    p.estimate(c.then, t + std::chrono::milliseconds(10));
    EXPECT_EQ(p.pacing(t + std::chrono::milliseconds(20)), c.pace);
  }
}

TEST(VideoRate, TargetAndTiers) {
  EXPECT_EQ(qualityTier(20), 1500000);
  EXPECT_EQ(qualityTier(45), 1500000);
  EXPECT_EQ(qualityTier(46), 4000000);
  EXPECT_EQ(qualityTier(75), 4000000);
  EXPECT_EQ(qualityTier(76), 8000000);
  EXPECT_EQ(targetBitrate(4000000, 1920, 1080, 30), 4000000);
  EXPECT_EQ(targetBitrate(4000000, 2560, 1440, 30), 7111111);
  EXPECT_EQ(targetBitrate(4000000, 3840, 2160, 30), 10000000);
  EXPECT_EQ(targetBitrate(4000000, 3840, 2160, 31), 15000000);
  EXPECT_EQ(targetBitrate(4000000, 800, 600, 20), 4000000);
}

TEST(VideoTrack, OfferWantsH264) {
  rtc::loopback::Pair pair;
  EXPECT_TRUE(offerWantsH264(pair.makeOffer(true).sdp));
  EXPECT_FALSE(offerWantsH264(pair.makeOffer(false).sdp));
  EXPECT_TRUE(offerWantsH264("v=0\r\nm=video 9 UDP 96\r\na=rtpmap:96 h264/90000\r\n"));
  EXPECT_FALSE(offerWantsH264("v=0\r\nm=audio 9 UDP 96\r\na=rtpmap:96 H264/90000\r\n"));
  EXPECT_FALSE(offerWantsH264("v=0\r\nm=video 9 UDP 96\r\na=rtpmap:96 VP8/90000\r\n"));
}

TEST(VideoTrack, AttachSetsTheSessionUp) {
  session s;
  std::lock_guard<std::mutex> lock(s.mu);
  ASSERT_NE(s.settings.track, nullptr);
  EXPECT_EQ(s.settings.track->id(), "screen");
  EXPECT_EQ(s.settings.track->streamId(), "orvane");
  EXPECT_EQ(s.settings.fps, 30);
  EXPECT_EQ(s.settings.vTarget, 4000000);
  EXPECT_EQ(s.settings.vBitrate, 4000000);
}

TEST(VideoTrack, AttachFailsWhenTheTrackCannotBeAdded) {
  rtc::loopback::Pair pair;
  std::mutex mu;
  Settings st;
  util::Event closed;
  SessionLink link{&mu, &st, &closed, "x", nullptr, nullptr, nullptr};
  auto pc = pair.agent();
  ASSERT_TRUE(pc->setRemoteDescription(pair.makeOffer(true)).ok());
  pair.failNextAddTrack("no media");
  EXPECT_FALSE(attachVideo(*pc, link));
  EXPECT_EQ(st.track, nullptr);
  closed.raise();
}

TEST(VideoTrack, RtcpFromTheViewerMovesTheRate) {
  session s;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.settings.vBitrate = 3000000;
  }
  s.pair.injectRtcp({rtc::RtcpPacket{rtc::RtcpPacket::Kind::ReceiverReport, {0}}});
  EXPECT_TRUE(s.waitFor(
      [&] {
        std::lock_guard<std::mutex> lock(s.mu);
        return s.settings.vBitrate == 3240000 && s.settings.rateDirty;
      },
      2000ms));
}

TEST(VideoLoop, OddCaptureIsEncodedEvenAndReported) {
  envNoHW noHW;
  session s;
  auto screen = std::make_shared<scriptedScreen>(1921, 1081);
  s.start(screen);
  ASSERT_TRUE(s.pair.waitSamples(1, 5000ms));
  auto samples = s.pair.samples();
  EXPECT_TRUE(hasIDR(samples[0].bytes));
  // The first sample lasts one frame interval at 30 frames per second.
  EXPECT_EQ(samples[0].duration, std::chrono::nanoseconds(1s) / 30);
  auto geo = s.geometry();
  ASSERT_EQ(geo.size(), 1u);
  EXPECT_EQ(geo[0], std::string("\x00\x07\x80\x04\x38\x00\x01", 7));
  auto reports = s.reportsCopy();
  ASSERT_EQ(reports.size(), 1u);
  const std::string want =
      "{\"capture\":\"standard screen copy\",\"fps\":30,\"h\":1080,\"hw\":false,"
      "\"name\":\"OpenH264 (software)\",\"t\":\"enc\",\"w\":1920}";
  EXPECT_EQ(util::dumpJson(reports[0]), want);
  std::lock_guard<std::mutex> lock(s.mu);
  EXPECT_EQ(s.settings.vTarget, 4000000);
}

TEST(VideoLoop, StillScreenKeepsAliveOncePerInterval) {
  envNoHW noHW;
  session s;
  auto screen = std::make_shared<scriptedScreen>(64, 48);
  videoTiming t;
  t.keepAlive = 200ms;
  s.start(screen, t);
  ASSERT_TRUE(s.pair.waitSamples(1, 5000ms));
  std::this_thread::sleep_for(1000ms);
  auto samples = s.pair.samples();
  // About five samples in a second, not the thirty frames captured (the key frame is followed
  // by one more picture at once).
  EXPECT_GE(samples.size(), 4u);
  EXPECT_LE(samples.size(), 9u);
  for (std::size_t i = 2; i < samples.size(); ++i) {
    EXPECT_GE(samples[i].duration, 150ms) << i;
    EXPECT_LE(samples[i].duration, 500ms) << i;
  }
}

TEST(VideoLoop, PictureLossForcesAKeyFrameOnAnUnchangedScreen) {
  envNoHW noHW;
  session s;
  auto screen = std::make_shared<scriptedScreen>(64, 48);
  videoTiming t;
  t.keepAlive = 100s;  // no keep-alive samples during the test
  s.start(screen, t);
  ASSERT_TRUE(s.pair.waitSamples(2, 5000ms));  // the key frame and the picture after it
  std::this_thread::sleep_for(150ms);
  ASSERT_EQ(s.pair.samples().size(), 2u);
  s.pair.injectRtcp({rtc::RtcpPacket{rtc::RtcpPacket::Kind::PictureLoss, {}}});
  ASSERT_TRUE(s.pair.waitSamples(3, 5000ms));
  EXPECT_TRUE(hasIDR(s.pair.samples()[2].bytes));
  // A change gives a normal picture again.
  ASSERT_TRUE(s.pair.waitSamples(4, 5000ms));
  screen->version = 1;
  ASSERT_TRUE(s.pair.waitSamples(5, 5000ms));
  EXPECT_FALSE(hasIDR(s.pair.samples()[4].bytes));
}

// A receiver may hand a picture over only once the next one begins: the last change before a
// still screen is followed by one more picture, and that one needs none.
TEST(VideoLoop, ChangeBeforeAStillScreenIsFollowedByOnePicture) {
  envNoHW noHW;
  session s;
  auto screen = std::make_shared<scriptedScreen>(64, 48);
  videoTiming t;
  t.keepAlive = 100s;
  s.start(screen, t);
  ASSERT_TRUE(s.pair.waitSamples(2, 5000ms));
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(s.pair.samples().size(), 2u);
  screen->version = 1;
  ASSERT_TRUE(s.pair.waitSamples(4, 5000ms));
  std::this_thread::sleep_for(300ms);
  auto samples = s.pair.samples();
  EXPECT_EQ(samples.size(), 4u);
  EXPECT_FALSE(hasIDR(samples[2].bytes));
}

TEST(VideoLoop, QualityChangeRebuildsTheEncoder) {
  envNoHW noHW;
  session s;
  auto screen = std::make_shared<scriptedScreen>(1920, 1080);
  videoTiming t;
  t.keepAlive = 100s;
  s.start(screen, t);
  ASSERT_TRUE(s.pair.waitSamples(2, 5000ms));
  std::this_thread::sleep_for(100ms);
  const std::size_t before = s.pair.samples().size();
  {
    // What the input channel does for a "quality" message while a track exists.
    std::lock_guard<std::mutex> lock(s.mu);
    s.settings.quality = 90;
    s.settings.monitorReset = true;
    s.settings.full = true;
    s.settings.wantIDR = true;
  }
  ASSERT_TRUE(s.waitFor([&] { return s.reportsCopy().size() == 2; }, 5000ms));
  ASSERT_TRUE(s.pair.waitSamples(before + 1, 5000ms));
  EXPECT_TRUE(hasIDR(s.pair.samples()[before].bytes));
  EXPECT_EQ(s.geometry().size(), 2u);
  std::lock_guard<std::mutex> lock(s.mu);
  EXPECT_EQ(s.settings.vTarget, 8000000);
  EXPECT_EQ(s.settings.vBitrate, 8000000);
}

// The fast capturer on a still screen: one picture when it opens, then nothing.
TEST(VideoLoop, StillFastCaptureShowsItsPictureAndServesEveryRequest) {
  envNoHW noHW;
  session s;
  auto screen = std::make_shared<capfake::scriptedScreen>();
  screen->mons = {{0, 0, 64, 48}};
  auto closes = std::make_shared<std::atomic<int>>(0);
  screen->openFn = [closes](const MonitorRect& r) -> util::Result<fastCapturerPtr> {
    auto first = std::make_shared<bool>(true);
    return fastCapturerPtr(std::make_unique<capfake::scriptedFast>(
        [first, r](int ms) -> util::Result<std::optional<Frame>> {
          if (std::exchange(*first, false))
            return std::optional<Frame>(capfake::solidFrame(r.width(), r.height(), 0x336699));
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          return std::optional<Frame>();
        },
        closes));
  };
  videoTiming t;
  t.frameWait = 100s;  // only a request or the picture after a key frame may send anything
  t.keepAlive = 100s;
  s.start(screen, t);
  // The first picture is a key frame, and one more picture follows it.
  ASSERT_TRUE(s.pair.waitSamples(2, 2000ms));
  EXPECT_TRUE(hasIDR(s.pair.samples()[0].bytes));
  EXPECT_FALSE(hasIDR(s.pair.samples()[1].bytes));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(s.pair.samples().size(), 2u) << "a still screen sends nothing more";

  // "refresh", then a picture loss: each is answered with a key frame (and its follow-up).
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.settings.full = true;
    s.settings.wantIDR = true;
  }
  ASSERT_TRUE(s.pair.waitSamples(4, 2000ms));
  EXPECT_TRUE(hasIDR(s.pair.samples()[2].bytes));
  EXPECT_FALSE(hasIDR(s.pair.samples()[3].bytes));
  s.pair.injectRtcp({rtc::RtcpPacket{rtc::RtcpPacket::Kind::PictureLoss, {}}});
  ASSERT_TRUE(s.pair.waitSamples(5, 2000ms));
  EXPECT_TRUE(hasIDR(s.pair.samples()[4].bytes));
}

class failingHW final : public videoEncoder {
 public:
  explicit failingHW(std::pair<int, int> size) : size_(size) {}
  void Close() override {}
  util::Result<encoded> Encode(const Frame&, std::int64_t) override {
    return util::fail("device removed");
  }
  void ForceIDR() override {}
  bool Hardware() const override { return true; }
  std::string Name() const override { return "Test GPU H.264"; }
  void SetRate(int, float) override {}
  std::pair<int, int> Size() const override { return size_; }

 private:
  std::pair<int, int> size_;
};

TEST(VideoLoop, HardwareFailureSwitchesToSoftwareOnce) {
  envNoHW guard;
  unsetenv("ORVANE_NO_HW");
  std::atomic<int> made{0};
  setHWEncoderFactory([&](int w, int h, int, float) -> util::Result<encoderPtr> {
    ++made;
    return encoderPtr(std::make_unique<failingHW>(std::make_pair(w, h)));
  });
  session s;
  auto screen = std::make_shared<scriptedScreen>(64, 48);
  s.start(screen);
  ASSERT_TRUE(s.pair.waitSamples(1, 5000ms));
  EXPECT_EQ(made.load(), 1);
  const char* env = std::getenv("ORVANE_NO_HW");
  ASSERT_NE(env, nullptr);
  EXPECT_STREQ(env, "1");
  auto reports = s.reportsCopy();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["hw"], true);
  EXPECT_EQ(reports[0]["name"], "Test GPU H.264");
  EXPECT_EQ(reports[1]["hw"], false);
  EXPECT_FALSE(s.ended.load());
}

// The Media Foundation encoder failing mid-stream: its picture so far is sent, then the loop
// turns the hardware encoder off for the process and OpenH264 takes over.
TEST(VideoLoop, MediaFoundationFailingMidStreamHandsOverToOpenH264) {
  envNoHW guard;
  unsetenv("ORVANE_NO_HW");
  mffake::script script;
  script.failSubmitAt = 3;
  mffake::use installed{script};
  mfWorker worker{mffake::layer.initThread};
  setHWEncoderFactory([&](int w, int h, int bitrate, float fps) {
    return newMFEncoder(worker, mffake::layer, w, h, bitrate, fps);
  });
  session s;
  auto screen = std::make_shared<scriptedScreen>(64, 48);
  s.start(screen);
  ASSERT_TRUE(s.waitFor(
      [&] {
        screen->version++;  // every frame differs, so none is skipped
        return s.reportsCopy().size() >= 2 && s.pair.samples().size() >= 2;
      },
      5000ms));
  auto reports = s.reportsCopy();
  EXPECT_EQ(reports[0]["hw"], true);
  EXPECT_EQ(reports[0]["name"], "Scripted H.264 (hardware)");
  EXPECT_EQ(reports[1]["hw"], false);
  EXPECT_EQ(reports[1]["name"], "OpenH264 (software)");
  const char* env = std::getenv("ORVANE_NO_HW");
  ASSERT_NE(env, nullptr);
  EXPECT_STREQ(env, "1");
  // The one picture the hardware encoder delivered (a step late) went out first.
  EXPECT_EQ(s.pair.samples()[0].bytes.substr(0, 5), std::string("\0\0\0\1\x65", 5));
  std::lock_guard lk(script.mu);
  EXPECT_EQ(script.opens, 1);
  EXPECT_EQ(script.live, 0);  // closed on its worker
}

// A software-like encoder that takes converted pictures, can be held inside an encode, and
// records what it was given: the picture's luma (its grey level tells the frame apart), whether a
// key frame was forced for it and whether it came converted ahead of time.
class recordingEncoder final : public videoEncoder {
 public:
  struct picture {
    int luma = 0;
    bool key = false;
    bool converted = false;
  };
  struct shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<picture> got;
    bool hold = false;    // the next encode waits while this is set
    bool inside = false;  // an encode is waiting in hold
  };
  recordingEncoder(std::pair<int, int> size, std::shared_ptr<shared> sh) : size_(size), sh_(sh) {}
  void Close() override {}
  util::Result<encoded> Encode(const Frame& f, std::int64_t) override {
    const std::uint8_t* p = f.Pix.data();
    return record((66 * p[2] + 129 * p[1] + 25 * p[0] + 4224) >> 8, false);
  }
  bool TakesI420() const override { return true; }
  util::Result<encoded> EncodeI420(const std::uint8_t* yuv, std::int64_t) override {
    return record(yuv[0], true);
  }
  void ForceIDR() override { idr_ = true; }
  bool Hardware() const override { return false; }
  std::string Name() const override { return "Recording H.264"; }
  void SetRate(int, float) override {}
  std::pair<int, int> Size() const override { return size_; }

 private:
  util::Result<encoded> record(int luma, bool converted) {
    const bool key = std::exchange(idr_, false) || first_;
    first_ = false;
    std::unique_lock<std::mutex> lock(sh_->mu);
    sh_->inside = sh_->hold;
    sh_->cv.notify_all();
    sh_->cv.wait(lock, [&] { return !sh_->hold; });
    sh_->inside = false;
    sh_->got.push_back({luma, key, converted});
    sh_->cv.notify_all();
    encoded out;
    out.bytes = {
        0, 0, 0, 1, static_cast<std::uint8_t>(key ? 0x65 : 0x41), static_cast<std::uint8_t>(luma)};
    out.key = key;
    return out;
  }
  std::pair<int, int> size_;
  std::shared_ptr<shared> sh_;
  bool idr_ = false;
  bool first_ = true;
};

// The fast capturer on a screen that changes on every grab: each frame a lighter grey.
std::shared_ptr<capfake::scriptedScreen> animatedScreen(std::shared_ptr<std::atomic<int>> level) {
  auto screen = std::make_shared<capfake::scriptedScreen>();
  screen->mons = {{0, 0, 64, 48}};
  screen->openFn = [level](const MonitorRect& r) -> util::Result<fastCapturerPtr> {
    return fastCapturerPtr(std::make_unique<capfake::scriptedFast>(
        [level, r](int) -> util::Result<std::optional<Frame>> {
          std::this_thread::sleep_for(3ms);
          // Grey levels two apart have different luma values.
          const int g = std::min(2 * (level->fetch_add(1) + 1), 254);
          const std::uint32_t rgb = static_cast<std::uint32_t>(g * 0x010101);
          return std::optional<Frame>(capfake::solidFrame(r.width(), r.height(), rgb));
        },
        std::make_shared<std::atomic<int>>(0)));
  };
  return screen;
}

// Pictures reach the track in the order they were captured, every one given to the encoder
// converted (the first by the encode stage, the others ahead of time); a key-frame request made
// while a picture is inside the encoder is served by the very next picture encoded, and by that one
// only.
TEST(VideoLoop, PicturesKeepTheirOrderAndAKeyFrameLandsOnTheNextPicture) {
  envNoHW guard;
  unsetenv("ORVANE_NO_HW");
  auto sh = std::make_shared<recordingEncoder::shared>();
  setHWEncoderFactory([sh](int w, int h, int, float) -> util::Result<encoderPtr> {
    return encoderPtr(std::make_unique<recordingEncoder>(std::make_pair(w, h), sh));
  });
  auto level = std::make_shared<std::atomic<int>>(0);
  session s;
  s.start(animatedScreen(level));
  ASSERT_TRUE(s.pair.waitSamples(4, 5000ms));

  std::size_t held = 0;
  {
    std::unique_lock<std::mutex> lock(sh->mu);
    sh->hold = true;
    ASSERT_TRUE(sh->cv.wait_for(lock, 5s, [&] { return sh->inside; }));
    held = sh->got.size();  // the picture now inside the encoder is record `held`
  }
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.settings.wantIDR = true;
  }
  {
    std::lock_guard<std::mutex> lock(sh->mu);
    sh->hold = false;
    sh->cv.notify_all();
  }
  ASSERT_TRUE(s.waitFor(
      [&] {
        std::lock_guard<std::mutex> lock(sh->mu);
        return sh->got.size() >= held + 4;
      },
      5000ms));
  s.closed.raise();
  if (s.loop.joinable()) s.loop.join();
  std::lock_guard<std::mutex> lock(sh->mu);
  const auto& got = sh->got;
  EXPECT_TRUE(got[0].key);
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (i > 0) {
      EXPECT_GT(got[i].luma, got[i - 1].luma) << "picture " << i << " came out of order";
    }
    EXPECT_TRUE(got[i].converted) << i;
    EXPECT_EQ(got[i].key, i == 0 || i == held + 1) << i;
  }
  // The samples are the pictures, in the same order.
  auto samples = s.pair.samples();
  ASSERT_GE(samples.size(), got.size() - 1);
  for (std::size_t i = 0; i + 1 < samples.size() && i < got.size(); ++i)
    EXPECT_EQ(static_cast<std::uint8_t>(samples[i].bytes[5]), got[i].luma) << i;
}

// On a still screen the loop keeps no frame: the capturer gets its buffer back once the encode
// stage holds the picture converted, and every request (a key frame, a new encoder after a
// quality change) re-encodes that same picture.
TEST(VideoLoop, StillScreenHoldsNoFrameAndRequestsReencodeTheLastPicture) {
  envNoHW guard;
  unsetenv("ORVANE_NO_HW");
  auto sh = std::make_shared<recordingEncoder::shared>();
  auto made = std::make_shared<std::atomic<int>>(0);
  setHWEncoderFactory([sh, made](int w, int h, int, float) -> util::Result<encoderPtr> {
    ++*made;
    return encoderPtr(std::make_unique<recordingEncoder>(std::make_pair(w, h), sh));
  });
  auto pool = std::make_shared<framePool>(2);
  auto screen = std::make_shared<capfake::scriptedScreen>();
  screen->mons = {{0, 0, 64, 48}};
  screen->openFn = [pool](const MonitorRect& r) -> util::Result<fastCapturerPtr> {
    auto grabs = std::make_shared<int>(0);
    return fastCapturerPtr(std::make_unique<capfake::scriptedFast>(
        [pool, grabs, r](int ms) -> util::Result<std::optional<Frame>> {
          // Two pictures (the second through a converting encoder), then a still screen.
          if (*grabs < 2) {
            const std::uint32_t rgb = ++*grabs == 1 ? 0x404040 : 0x808080;
            return std::optional<Frame>(capfake::solidFrame(r.width(), r.height(), rgb, pool));
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          return std::optional<Frame>();
        },
        std::make_shared<std::atomic<int>>(0)));
  };
  videoTiming t;
  t.keepAlive = 100s;
  session s;
  s.start(screen, t);
  auto recorded = [&] {
    std::lock_guard<std::mutex> lock(sh->mu);
    return sh->got;
  };
  ASSERT_TRUE(s.waitFor([&] { return recorded().size() >= 2 && pool->lent() == 0; }, 5000ms))
      << "pictures " << recorded().size() << ", frames still held " << pool->lent();
  std::this_thread::sleep_for(100ms);
  const std::size_t still = recorded().size();  // the pictures and a follow-up of the last
  const int luma = recorded().back().luma;
  EXPECT_EQ(pool->lent(), 0u);

  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.settings.wantIDR = true;
  }
  ASSERT_TRUE(s.waitFor([&] { return recorded().size() >= still + 1; }, 5000ms));
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.settings.monitorReset = s.settings.full = s.settings.wantIDR = true;
  }
  ASSERT_TRUE(
      s.waitFor([&] { return made->load() == 2 && recorded().size() >= still + 2; }, 5000ms));
  std::this_thread::sleep_for(100ms);
  auto got = recorded();
  for (std::size_t i = still; i < got.size(); ++i) {
    EXPECT_EQ(got[i].luma, luma) << i;
    EXPECT_TRUE(got[i].converted) << i;
  }
  EXPECT_TRUE(got[still].key);
  EXPECT_TRUE(got[still + 1].key);  // the new encoder's first picture
  EXPECT_EQ(pool->lent(), 0u);
}

TEST(VideoLoop, EndsWhenTheChannelClosesOnAStillScreen) {
  envNoHW noHW;
  session s;
  auto screen = std::make_shared<scriptedScreen>(64, 48);
  s.start(screen);
  ASSERT_TRUE(s.pair.waitSamples(1, 5000ms));
  s.viewer->close();
  EXPECT_TRUE(s.waitFor([&] { return s.ended.load(); }, 1500ms));
}

TEST(VideoLoop, EndsWhenTheEncoderCannotBeMade) {
  envNoHW noHW;
  session s;
  s.start(std::make_shared<scriptedScreen>(15, 600));
  EXPECT_TRUE(s.waitFor([&] { return s.ended.load(); }, 3000ms));
  EXPECT_TRUE(s.pair.samples().empty());
}

TEST(VideoLoop, EndsWhenTheSessionCloses) {
  envNoHW noHW;
  session s;
  s.start(std::make_shared<scriptedScreen>(64, 48));
  ASSERT_TRUE(s.pair.waitSamples(1, 5000ms));
  s.closed.raise();
  EXPECT_TRUE(s.waitFor([&] { return s.ended.load(); }, 1500ms));
}

}  // namespace
}  // namespace video
