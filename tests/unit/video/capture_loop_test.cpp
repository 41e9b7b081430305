// The capture loop against a scripted screen: monitor choice, fast/standard fallback, the
// one-slot hand-off and its releases.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "unit/video/capture_fakes.h"
#include "video/capture_loop.h"

namespace {

using namespace std::chrono_literals;
using capfake::scriptedScreen;
using capfake::session;
using video::capFrame;

video::captureTiming fastTiming() {
  video::captureTiming t;
  t.noMonitorsPause = 2ms;
  t.captureErrorPause = 2ms;
  t.fastRetryAfter = 150ms;
  return t;
}

// Runs a capture loop on its own task until stop().
struct running {
  session s;
  std::unique_ptr<video::handoffQueue> q = video::newHandoffQueue();
  std::thread t;
  void start(scriptedScreen& src, video::captureTiming timing = fastTiming()) {
    t = std::thread([this, &src, timing] { video::captureLoop(s.link(), *q, false, src, timing); });
  }
  void stop() {
    s.closed.raise();
    if (t.joinable()) t.join();
  }
  ~running() { stop(); }
  std::string captureName() {
    std::lock_guard lk(s.mu);
    return s.settings.captureName;
  }
};

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 3000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return f();
}

TEST(CaptureLoop, MonitorOutOfRangeGivesMonitorZero) {
  scriptedScreen src;
  src.mons = {{0, 0, 640, 480}, {640, 0, 1440, 600}};
  running r;
  r.s.settings.monitor = 3;
  r.s.settings.fps = 60;
  r.start(src);
  auto cf = r.q->popFor(3s);
  ASSERT_TRUE(cf.has_value());
  EXPECT_EQ(cf->mon, 0);
  EXPECT_EQ(cf->mons, 2);
  EXPECT_FALSE(cf->gpu);
  EXPECT_EQ(cf->f.W, 640);
  EXPECT_EQ(cf->f.H, 480);
  EXPECT_EQ(r.captureName(), "standard screen copy");
  r.stop();
  std::lock_guard lk(src.mu);
  EXPECT_EQ(src.copied.front(), (video::MonitorRect{0, 0, 640, 480}));
  EXPECT_EQ(r.s.settings.monitor, 3);  // the session's choice is left alone
}

TEST(CaptureLoop, QueueKeepsOnlyTheNewestFrameAndReleasesTheRest) {
  scriptedScreen src;
  src.mons = {{0, 0, 64, 64}};
  auto pool = std::make_shared<video::framePool>();
  std::atomic<std::uint32_t> serial{0};
  std::set<const std::uint8_t*> buffers;  // only the loop's task touches it while it runs
  src.copyFn = [&](const video::MonitorRect& rc) -> util::Result<video::Frame> {
    video::Frame f = capfake::solidFrame(rc.width(), rc.height(), 0, pool);
    buffers.insert(f.Pix.data());
    const std::uint32_t n = ++serial;
    std::memcpy(f.Pix.data(), &n, sizeof n);
    return f;
  };
  running r;
  r.s.settings.fps = 1000;
  r.start(src);
  ASSERT_TRUE(eventually([&] { return serial.load() >= 30; }));
  r.stop();
  // Every replaced frame went back to the pool, so at most three buffers ever circulated, and
  // the frame still queued at the close was released too.
  EXPECT_LE(buffers.size(), 3u);
  EXPECT_EQ(r.q->size(), 0u);
  EXPECT_EQ(pool->idle(), buffers.size());
}

TEST(CaptureLoop, ReaderGetsTheNewestFrame) {
  scriptedScreen src;
  src.mons = {{0, 0, 64, 64}};
  std::atomic<std::uint32_t> serial{0};
  src.copyFn = [&](const video::MonitorRect& rc) -> util::Result<video::Frame> {
    video::Frame f = capfake::solidFrame(rc.width(), rc.height(), 0);
    const std::uint32_t n = ++serial;
    std::memcpy(f.Pix.data(), &n, sizeof n);
    return f;
  };
  running r;
  r.s.settings.fps = 1000;
  r.start(src);
  ASSERT_TRUE(eventually([&] { return serial.load() >= 20; }));
  auto cf = r.q->popFor(1s);
  ASSERT_TRUE(cf.has_value());
  std::uint32_t got = 0;
  std::memcpy(&got, cf->f.Pix.data(), sizeof got);
  EXPECT_GE(got, 20u);  // never an old frame that waited behind newer ones
}

TEST(CaptureLoop, CloseReleasesTheQueuedFrameAndClosesTheFastCapturer) {
  scriptedScreen src;
  src.mons = {{0, 0, 64, 64}};
  auto pool = std::make_shared<video::framePool>();
  auto closes = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> grabs{0};
  src.openFn = [&](const video::MonitorRect&) -> util::Result<video::fastCapturerPtr> {
    return video::fastCapturerPtr(std::make_unique<capfake::scriptedFast>(
        [&](int ms) -> util::Result<std::optional<video::Frame>> {
          if (grabs++ == 0)
            return std::optional<video::Frame>(capfake::solidFrame(64, 64, 1, pool));
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          return std::optional<video::Frame>();
        },
        closes));
  };
  running r;
  r.s.settings.fps = 50;
  r.start(src);
  ASSERT_TRUE(eventually([&] { return r.q->size() == 1 && grabs.load() >= 3; }));
  EXPECT_EQ(r.captureName(), "scripted fast");
  EXPECT_EQ(src.copies.load(), 0);  // a still screen queues nothing and needs no copy
  r.stop();
  EXPECT_EQ(r.q->size(), 0u);
  EXPECT_EQ(pool->idle(), 1u);
  EXPECT_EQ(closes->load(), 1);
}

TEST(CaptureLoop, FastCaptureFailuresFallBackAndRetryAfterTheWindow) {
  scriptedScreen src;
  src.mons = {{0, 0, 64, 64}};
  auto closes = std::make_shared<std::atomic<int>>(0);
  // The capturer opens, and its first Grab fails: the standard copy takes over.
  src.openFn = [&](const video::MonitorRect&) -> util::Result<video::fastCapturerPtr> {
    return video::fastCapturerPtr(std::make_unique<capfake::scriptedFast>(
        [](int) -> util::Result<std::optional<video::Frame>> {
          return util::fail("desktop duplication failed");
        },
        closes));
  };
  running r;
  r.s.settings.fps = 200;
  const auto t0 = std::chrono::steady_clock::now();
  r.start(src);
  ASSERT_TRUE(eventually([&] { return src.copies.load() >= 3; }));
  EXPECT_EQ(src.opens.load(), 1);
  EXPECT_EQ(closes->load(), 1);
  EXPECT_EQ(r.captureName(), "standard screen copy");
  // After the retry window (shrunk to 150 ms) the fast capturer is tried again.
  ASSERT_TRUE(eventually([&] { return src.opens.load() >= 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
}

TEST(CaptureLoop, FailedMonitorKeepsItsWindowWhileTheOtherReopens) {
  scriptedScreen src;
  src.mons = {{0, 0, 64, 64}, {64, 0, 128, 64}};
  auto closes = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> opens1{0};
  src.openFn = [&](const video::MonitorRect& rc) -> util::Result<video::fastCapturerPtr> {
    if (rc.left == 0) return util::fail("desktop duplication: no output");
    ++opens1;
    return video::fastCapturerPtr(std::make_unique<capfake::scriptedFast>(
        [](int ms) -> util::Result<std::optional<video::Frame>> {
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          return std::optional<video::Frame>();
        },
        closes));
  };
  running r;
  auto timing = fastTiming();
  timing.fastRetryAfter = 10s;
  r.s.settings.fps = 200;
  r.start(src, timing);
  auto select = [&](int m) {
    std::lock_guard lk(r.s.mu);
    r.s.settings.monitor = m;
  };
  ASSERT_TRUE(eventually([&] { return src.copies.load() >= 1; }));
  for (int i = 0; i < 2; ++i) {
    select(1);
    ASSERT_TRUE(eventually([&] { return opens1.load() == i + 1; }));
    select(0);
    const int before = src.copies.load();
    ASSERT_TRUE(eventually([&] { return src.copies.load() > before; }));
  }
  EXPECT_EQ(src.opens.load() - opens1.load(), 1);  // monitor 0 was tried once only
  EXPECT_EQ(closes->load(), 2);
}

TEST(FrameSignature, SamplesEveryFourthRow) {
  struct Case {
    int x, y;
    bool seen;
  } cases[] = {{0, 0, true},  {10, 4, true}, {15, 8, true},
               {3, 1, false}, {3, 7, false}, {16, 0, false} /* beyond the width asked for */};
  for (const Case& c : cases) {
    video::Frame a = capfake::solidFrame(20, 12, 0x112233);
    video::Frame b = capfake::solidFrame(20, 12, 0x112233);
    b.Pix[static_cast<std::size_t>(c.y) * b.Stride + 4 * c.x] ^= 0xff;
    EXPECT_EQ(video::frameSignature(a, 16, 12) != video::frameSignature(b, 16, 12), c.seen)
        << c.x << "," << c.y;
  }
  EXPECT_NE(video::hashSeed(), 0u);
}

}  // namespace
