#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/desktop.h"
#include "platform/rotate.h"
#include "video/capture_dda.h"

namespace video {
namespace {

using namespace std::chrono_literals;

// A scripted duplication: opens as told, answers grabs from a queue of steps, and records what
// it was asked.
struct step {
  std::int32_t result;
  std::int32_t newW = 0, newH = 0;  // the monitor's new size the grab finds (0: unchanged)
};

struct ddaScript {
  bool openFails = false;
  std::string openErr;
  int reopenFailsAfter = -1;          // opens and re-opens after this many fail; -1: none does
  std::int32_t w = 64, h = 48;        // the desktop image's when opened
  std::int32_t monW = 64, monH = 48;  // the monitor's rectangle, at (0, 0) on the desktop
  std::deque<step> steps;

  std::mutex mu;
  int opens = 0, reopens = 0, closes = 0, grabs = 0, live = 0;
  std::vector<bool> errBufferGiven;
  std::vector<int> timeouts;
  std::vector<std::thread::id> threads;
};

ddaScript* g = nullptr;

struct fakeRec {
  std::int32_t w, h;
};

ovdda* fOpen(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b, char* err,
             std::int32_t errLen) {
  std::lock_guard lk(g->mu);
  g->threads.push_back(std::this_thread::get_id());
  g->errBufferGiven.push_back(err != nullptr && errLen > 0);
  const int n = ++g->opens + g->reopens;
  // As the native layer does: only an output with exactly this rectangle is opened.
  const bool same = l == 0 && t == 0 && r == g->monW && b == g->monH;
  if (g->openFails || !same || (g->reopenFailsAfter >= 0 && n > g->reopenFailsAfter)) {
    if (err && errLen > 0)
      std::snprintf(err, static_cast<std::size_t>(errLen), "%s", g->openErr.c_str());
    return nullptr;
  }
  // One duplication of an output per process, as the system allows.
  if (g->live > 0) {
    if (err && errLen > 0)
      std::snprintf(err, static_cast<std::size_t>(errLen), "DuplicateOutput (0x80070057)");
    return nullptr;
  }
  ++g->live;
  return reinterpret_cast<ovdda*>(new fakeRec{g->w, g->h});
}

std::int32_t fReopen(ovdda* d) {
  std::lock_guard lk(g->mu);
  g->threads.push_back(std::this_thread::get_id());
  const int n = g->opens + ++g->reopens;
  if (g->reopenFailsAfter >= 0 && n > g->reopenFailsAfter) return -1;
  auto* r = reinterpret_cast<fakeRec*>(d);
  r->w = g->monW;  // the same monitor, as it is now
  r->h = g->monH;
  return 0;
}

void fSize(const ovdda* d, std::int32_t* w, std::int32_t* h) {
  const auto* r = reinterpret_cast<const fakeRec*>(d);
  *w = r->w;
  *h = r->h;
}

std::int32_t fGrab(ovdda* d, std::int32_t timeoutMs, std::uint8_t* dst, std::int32_t stride,
                   std::int32_t len) {
  std::lock_guard lk(g->mu);
  g->threads.push_back(std::this_thread::get_id());
  ++g->grabs;
  g->timeouts.push_back(timeoutMs);
  if (g->steps.empty()) return platform::ddaNothing;
  step s = g->steps.front();
  g->steps.pop_front();
  auto* r = reinterpret_cast<fakeRec*>(d);
  if (s.newW) {
    r->w = g->monW = s.newW;
    r->h = g->monH = s.newH;
  }
  if (s.result != platform::ddaCopied) return s.result;
  if (4 * r->w > stride || r->h * stride > len) return platform::ddaFailed;
  for (int y = 0; y < r->h; ++y) std::memset(dst + y * stride, 0x40 + y, 4 * r->w);
  return platform::ddaCopied;
}

void fClose(ovdda* d) {
  std::lock_guard lk(g->mu);
  g->threads.push_back(std::this_thread::get_id());
  if (!d) return;
  ++g->closes;
  --g->live;
  delete reinterpret_cast<fakeRec*>(d);
}

const platform::ddaLayer fakeLayer{fOpen, fReopen, fSize, fGrab, fClose};

struct fixture {
  ddaScript s;
  fixture() { g = &s; }
  ~fixture() { g = nullptr; }
  util::Result<fastCapturerPtr> open() {
    return newDDACapturer(fakeLayer, {0, 0}, {64, 48}, fastTiming{1ms, 1ms});
  }
};

TEST(DDACapturer, OpenFailuresCarryThePrefix) {
  for (const char* why :
       {"DuplicateOutput (0x80004001)", "no DXGI output matches this monitor (0x80004005)",
        "CreateDXGIFactory1 (0x887a0004)"}) {
    fixture fx;
    fx.s.openFails = true;
    fx.s.openErr = why;
    auto c = fx.open();
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().text(), std::string("desktop duplication: ") + why);
    EXPECT_EQ(fx.s.errBufferGiven, std::vector<bool>{true});
  }
}

TEST(DDACapturer, CopiesNewImagesAndReturnsIdleBuffers) {
  fixture fx;
  fx.s.steps = {{platform::ddaCopied}, {platform::ddaNothing}, {platform::ddaCopied, 32, 16}};
  auto c = fx.open();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->Name(), "Desktop Duplication (GPU)");

  auto a = (*c)->Grab(50);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(a->has_value());
  Frame f = std::move(**a);
  EXPECT_TRUE(f.BGRA);
  EXPECT_EQ(f.W, 64);
  EXPECT_EQ(f.H, 48);
  EXPECT_EQ(f.Stride, 256);
  EXPECT_EQ(f.Pix[47 * 256], 0x40 + 47);
  std::shared_ptr<framePool> pool = f.pool;
  ASSERT_TRUE(pool);
  f.Release();
  EXPECT_EQ(pool->idle(), 1u);

  auto none = (*c)->Grab(0);  // still screen: no frame, no error
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(pool->idle(), 1u);  // the buffer of the empty grab went back

  // The image shrank during the grab: its new size, copied with the old stride.
  auto shrunk = (*c)->Grab(50);
  ASSERT_TRUE(shrunk.ok() && shrunk->has_value());
  EXPECT_EQ((*shrunk)->W, 32);
  EXPECT_EQ((*shrunk)->H, 16);
  EXPECT_EQ((*shrunk)->Stride, 256);

  std::thread::id desktop;
  platform::runOnDesktop([&] { desktop = std::this_thread::get_id(); });
  std::lock_guard lk(fx.s.mu);
  EXPECT_EQ(fx.s.timeouts, (std::vector<int>{0, 0, 0}));  // never waits on the desktop thread
  for (auto id : fx.s.threads) EXPECT_EQ(id, desktop);
}

// The wait for an image is spent off the desktop thread: the duplication is looked at without
// waiting, again and again, until an image comes or the time is up.
TEST(DDACapturer, AGrabWaitsOffTheDesktopThread) {
  fixture fx;
  fx.s.steps = {{platform::ddaNothing}, {platform::ddaNothing}, {platform::ddaCopied}};
  auto c = fx.open();
  ASSERT_TRUE(c.ok());
  auto got = (*c)->Grab(2000);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->has_value());
  const auto t0 = std::chrono::steady_clock::now();
  auto none = (*c)->Grab(30);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
  std::lock_guard lk(fx.s.mu);
  EXPECT_GT(fx.s.grabs, 4);
  for (int t : fx.s.timeouts) EXPECT_EQ(t, 0);
}

TEST(DDACapturer, LostAccessReopensAndTriesAgain) {
  fixture fx;
  fx.s.steps = {{platform::ddaLost}, {platform::ddaCopied}};
  auto c = fx.open();
  ASSERT_TRUE(c.ok());
  auto got = (*c)->Grab(20);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->has_value());
  std::lock_guard lk(fx.s.mu);
  EXPECT_EQ(fx.s.opens, 1);
  EXPECT_EQ(fx.s.reopens, 1);
  EXPECT_EQ(fx.s.closes, 0);
  EXPECT_EQ(fx.s.live, 1);
}

// After a mode change or a turn of the monitor its rectangle is another: the duplication is
// opened again for the same monitor, not for the old rectangle.
TEST(DDACapturer, AMonitorThatChangedItsModeIsFoundAgain) {
  fixture fx;
  // Turned to portrait: lost, and 48 × 64 from then on.
  fx.s.steps = {{platform::ddaCopied}, {platform::ddaLost, 48, 64}, {platform::ddaCopied}};
  auto c = fx.open();
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*c)->Grab(0).ok());
  auto got = (*c)->Grab(20);
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->W, 48);
  EXPECT_EQ((*got)->H, 64);
}

TEST(DDACapturer, LostTwiceGivesNothingAndAFreshDuplication) {
  fixture fx;
  fx.s.steps = {{platform::ddaLost}, {platform::ddaLost}, {platform::ddaCopied}};
  auto c = fx.open();
  auto got = (*c)->Grab(20);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
  {
    std::lock_guard lk(fx.s.mu);
    EXPECT_EQ(fx.s.reopens, 2);
    EXPECT_EQ(fx.s.grabs, 2);
  }
  auto next = (*c)->Grab(20);
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE(next->has_value());
}

TEST(DDACapturer, FailedReopenLeavesItLost) {
  fixture fx;
  fx.s.reopenFailsAfter = 1;
  fx.s.steps = {{platform::ddaLost}};
  auto c = fx.open();
  auto got = (*c)->Grab(20);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "desktop duplication lost");
  auto again = (*c)->Grab(20);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "desktop duplication lost");
  (*c)->Close();
  std::lock_guard lk(fx.s.mu);
  EXPECT_EQ(fx.s.grabs, 1);
  EXPECT_EQ(fx.s.live, 0);
}

TEST(DDACapturer, OtherFailures) {
  struct tc {
    step s;
    std::int32_t w;
  };
  // A failed grab; a destination too small for an image that grew; an empty desktop image.
  for (tc c : {tc{{platform::ddaFailed}, 64}, tc{{platform::ddaCopied, 80, 48}, 64},
               tc{{platform::ddaCopied}, 0}}) {
    fixture fx;
    fx.s.w = c.w;
    fx.s.steps = {c.s};
    auto cap = fx.open();
    auto got = (*cap)->Grab(20);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "desktop duplication failed");
  }
}

TEST(DDACapturer, CloseOnceAndFramesOutliveIt) {
  fixture fx;
  fx.s.steps = {{platform::ddaCopied}};
  auto c = fx.open();
  auto got = (*c)->Grab(20);
  ASSERT_TRUE(got.ok() && got->has_value());
  Frame f = std::move(**got);
  (*c)->Close();
  (*c)->Close();
  c->reset();
  {
    std::lock_guard lk(fx.s.mu);
    EXPECT_EQ(fx.s.closes, 1);
    EXPECT_EQ(fx.s.live, 0);
  }
  std::shared_ptr<framePool> pool = f.pool;
  f.Release();  // the pool lives on with the frame
  EXPECT_EQ(pool->idle(), 1u);
}

// Two sessions on one monitor, a video and a tile stream: one duplication serves them all, and
// each capturer gets every new image once, whichever of them fetched it.
TEST(DDACapturer, CapturersOfOneMonitorShareItsDuplication) {
  fixture fx;
  fx.s.steps = {{platform::ddaCopied},
                {platform::ddaNothing},
                {platform::ddaNothing},
                {platform::ddaNothing}};
  auto a = fx.open();
  auto b = fx.open();
  ASSERT_TRUE(a.ok()) << a.error().text();
  ASSERT_TRUE(b.ok()) << b.error().text();
  auto tiles = newDDADamageCapturer(fakeLayer, {0, 0, 64, 48}, 1ms);
  ASSERT_TRUE(tiles.ok()) << tiles.error().text();

  auto fromA = (*a)->Grab(0);
  ASSERT_TRUE(fromA.ok() && fromA->has_value());
  auto fromB = (*b)->Grab(0);  // the same image: the duplication had nothing new
  ASSERT_TRUE(fromB.ok() && fromB->has_value());
  EXPECT_EQ((*fromB)->Pix[47 * 256], 0x40 + 47);
  auto again = (*a)->Grab(0);  // already had
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->has_value());
  auto changed = (*tiles)->Grab();  // the same image again, not the standard copy
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(*changed, (std::vector<MonitorRect>{{0, 0, 64, 48}}));
  EXPECT_EQ((*tiles)->picture().Pix[5 * 256 + 7], 0x45);
  {
    std::lock_guard lk(fx.s.mu);
    EXPECT_EQ(fx.s.opens, 1);
    EXPECT_EQ(fx.s.live, 1);
  }
  (*a)->Close();
  tiles->reset();
  {
    std::lock_guard lk(fx.s.mu);
    EXPECT_EQ(fx.s.closes, 0);  // still in use
  }
  (*b)->Close();
  std::lock_guard lk(fx.s.mu);
  EXPECT_EQ(fx.s.closes, 1);
  EXPECT_EQ(fx.s.live, 0);
}

// A turned monitor's image comes in the monitor's own orientation and is turned into the
// desktop's while it is copied, so that a position in the picture is a desktop position.
TEST(DDARotation, TheImageIsTurnedIntoTheDesktopsOrientation) {
  // 3 × 2 pixels a b c / d e f, one byte of each pixel telling which it is.
  const std::string image = "abcdef";
  std::vector<std::uint8_t> src(4 * 6, 0);
  for (int i = 0; i < 6; ++i) src[4 * i] = static_cast<std::uint8_t>(image[i]);
  struct Case {
    int turns;
    int w, h;
    const char* rows;  // the turned image, row by row
  };
  for (const Case& c : {Case{0, 3, 2, "abcdef"}, Case{1, 2, 3, "daebfc"}, Case{2, 3, 2, "fedcba"},
                        Case{3, 2, 3, "cfbead"}}) {
    SCOPED_TRACE(c.turns);
    std::int32_t w = 0, h = 0;
    platform::turnedSize(3, 2, c.turns, &w, &h);
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
    const int stride = 4 * w + 8;  // rows with padding on both sides
    std::vector<std::uint8_t> dst(static_cast<std::size_t>(stride) * h, 0);
    platform::copyTurned(src.data(), 12, 3, 2, c.turns, dst.data(), stride);
    std::string got;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) got += static_cast<char>(dst[y * stride + 4 * x]);
    EXPECT_EQ(got, c.rows);
  }
}

// The tile stream's damage capture over the scripted duplication.
struct damageFixture {
  ddaScript s;
  damageFixture() { g = &s; }
  ~damageFixture() { g = nullptr; }
  util::Result<damageCapturerPtr> open() {
    return newDDADamageCapturer(fakeLayer, {0, 0, 64, 48}, 1ms);
  }
};

TEST(DDADamageCapturer, NewImagesAreChangesAllOverAndAStillScreenNothing) {
  damageFixture fx;
  fx.s.steps = {{platform::ddaCopied}, {platform::ddaNothing}, {platform::ddaCopied}};
  auto c = fx.open();
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto first = (*c)->Grab();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, (std::vector<MonitorRect>{{0, 0, 64, 48}}));
  const Frame& pic = (*c)->picture();
  EXPECT_TRUE(pic.BGRA);
  EXPECT_EQ(pic.Stride, 256);
  EXPECT_EQ(pic.Pix[5 * 256 + 7], 0x45);  // row 5 as the duplication drew it
  auto still = (*c)->Grab();
  ASSERT_TRUE(still.ok());
  EXPECT_TRUE(still->empty());
  auto again = (*c)->Grab();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), 1u);

  std::thread::id desktop;
  platform::runOnDesktop([&] { desktop = std::this_thread::get_id(); });
  std::lock_guard lk(fx.s.mu);
  EXPECT_EQ(fx.s.timeouts, (std::vector<int>{0, 0, 0}));  // never waits on the desktop thread
  for (auto id : fx.s.threads) EXPECT_EQ(id, desktop);
}

TEST(DDADamageCapturer, WaitChangeLooksUntilAnImageComesAndGrabReportsIt) {
  damageFixture fx;
  fx.s.steps = {
      {platform::ddaCopied}, {platform::ddaNothing}, {platform::ddaNothing}, {platform::ddaCopied}};
  auto c = fx.open();
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*c)->Grab().ok());
  EXPECT_TRUE((*c)->WaitChange(2s));
  EXPECT_TRUE((*c)->WaitChange(2s));  // still there: nothing looked at
  auto got = (*c)->Grab();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::vector<MonitorRect>{{0, 0, 64, 48}}));
  {
    std::lock_guard lk(fx.s.mu);
    EXPECT_EQ(fx.s.grabs, 4);
  }
  // Nothing at all: false once the time is up.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE((*c)->WaitChange(30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
}

TEST(DDADamageCapturer, LostAndFailedAccess) {
  {
    damageFixture fx;
    fx.s.steps = {{platform::ddaCopied}, {platform::ddaLost}};
    auto c = fx.open();
    ASSERT_TRUE((*c)->Grab().ok());
    EXPECT_TRUE((*c)->WaitChange(1s));  // found there, told by the next Grab
    auto lost = (*c)->Grab();
    ASSERT_FALSE(lost.ok());
    EXPECT_EQ(lost.error().text(), "desktop duplication lost");
    EXPECT_FALSE((*c)->Grab().ok());
    std::lock_guard lk(fx.s.mu);
    EXPECT_EQ(fx.s.closes, 1);
  }
  {
    damageFixture fx;
    fx.s.steps = {{platform::ddaCopied}, {platform::ddaCopied, 32, 16}, {platform::ddaFailed}};
    auto c = fx.open();
    ASSERT_TRUE((*c)->Grab().ok());
    auto resized = (*c)->Grab();  // a mode change during the copy: opened anew
    ASSERT_FALSE(resized.ok());
    EXPECT_EQ(resized.error().text(), "desktop duplication lost");
  }
  {
    damageFixture fx;
    fx.s.steps = {{platform::ddaFailed}};
    auto c = fx.open();
    auto failed = (*c)->Grab();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(), "desktop duplication failed");
  }
  damageFixture fx;
  fx.s.openFails = true;
  fx.s.openErr = "DuplicateOutput (0x80004001)";
  auto c = fx.open();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), "desktop duplication: DuplicateOutput (0x80004001)");
}

}  // namespace
}  // namespace video
