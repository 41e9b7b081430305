// Screen grab and fast capture against a private Xvfb, drawing with a client of our own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop.h"
#include "platform/screen.h"
#include "support/xvfb.h"
#include "video/capture.h"
#include "video/capture_loop.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using video::Frame;
using video::MonitorRect;

std::uint32_t patternAt(int x, int y, int salt) {
  return (static_cast<std::uint32_t>((x * 7 + y * 13 + salt) & 0xff) << 16) |
         (static_cast<std::uint32_t>((x * 3 + salt) & 0xff) << 8) |
         static_cast<std::uint32_t>((y * 5 + salt * 3) & 0xff);
}

// Our own X client, drawing straight onto the root window (no window manager runs).
class Painter {
 public:
  Painter() : d_(XOpenDisplay(nullptr)) {}
  ~Painter() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }

  void pattern(int x0, int y0, int w, int h, int salt) {
    Screen* s = DefaultScreenOfDisplay(d_);
    XImage* img = XCreateImage(d_, DefaultVisualOfScreen(s), DefaultDepthOfScreen(s), ZPixmap, 0,
                               nullptr, w, h, 32, 0);
    img->data = static_cast<char*>(std::malloc(static_cast<std::size_t>(img->bytes_per_line) * h));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) XPutPixel(img, x, y, patternAt(x0 + x, y0 + y, salt));
    GC gc = XCreateGC(d_, DefaultRootWindow(d_), 0, nullptr);
    XPutImage(d_, DefaultRootWindow(d_), gc, img, 0, 0, x0, y0, w, h);
    XFreeGC(d_, gc);
    XDestroyImage(img);
    XSync(d_, False);
  }

  void fill(int x, int y, int w, int h, std::uint32_t rgb) {
    GC gc = XCreateGC(d_, DefaultRootWindow(d_), 0, nullptr);
    XSetForeground(d_, gc, rgb);
    XFillRectangle(d_, DefaultRootWindow(d_), gc, x, y, w, h);
    XFreeGC(d_, gc);
    XSync(d_, False);
  }

 private:
  Display* d_;
};

// The pixel's colour as 0xRRGGBB, whatever the frame's byte order.
std::uint32_t rgbAt(const Frame& f, int x, int y) {
  const std::uint8_t* p = f.Pix.data() + static_cast<std::size_t>(y) * f.Stride + 4 * x;
  return f.BGRA ? (p[2] << 16 | p[1] << 8 | p[0]) : (p[0] << 16 | p[1] << 8 | p[2]);
}

// Number of pixels of rect r (monitor coordinates in frame f) that differ from the pattern.
int patternMisses(const Frame& f, int originX, int originY, int x0, int y0, int w, int h,
                  int salt) {
  int miss = 0;
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x)
      if (rgbAt(f, x - originX, y - originY) != patternAt(x, y, salt)) ++miss;
  return miss;
}

std::vector<platform::ScreenRect> screenMonitors() {
  std::vector<platform::ScreenRect> out;
  platform::runOnDesktop([&] { out = platform::screenMonitors(); });
  return out;
}

TEST(CaptureX11, MonitorsMatchTheScreen) {
  ORVANE_REQUIRE_X();
  auto mons = screenMonitors();
  ASSERT_EQ(mons.size(), 1u);
  EXPECT_EQ(mons[0], (platform::ScreenRect{0, 0, 1920, 1080}));
  auto cached = video::systemScreen()->monitors();
  ASSERT_EQ(cached->size(), 1u);
  EXPECT_EQ((*cached)[0], (MonitorRect{0, 0, 1920, 1080}));
}

TEST(CaptureX11, StandardCopyReadsBackAPatternExactly) {
  ORVANE_REQUIRE_X();
  Painter p;
  ASSERT_TRUE(p.ok());
  p.pattern(100, 50, 300, 200, 1);

  auto f = video::standardCopy(MonitorRect{100, 50, 400, 250});
  ASSERT_TRUE(f.ok()) << f.error().text();
  EXPECT_EQ(f->W, 300);
  EXPECT_EQ(f->H, 200);
  EXPECT_EQ(f->Stride, 1200);
  EXPECT_TRUE(f->BGRA);  // little-endian X server order, kept as it is
  EXPECT_EQ(patternMisses(*f, 100, 50, 100, 50, 300, 200, 1), 0);

  // A rectangle reaching past the screen is clipped to it; a pooled copy goes back to its pool.
  auto pool = std::make_shared<video::framePool>();
  auto g = video::standardCopy(MonitorRect{1800, 1000, 2000, 1200}, pool);
  ASSERT_TRUE(g.ok()) << g.error().text();
  EXPECT_EQ(g->W, 120);
  EXPECT_EQ(g->H, 80);
  EXPECT_EQ(g->Stride, 800);
  g->Release();
  EXPECT_EQ(pool->idle(), 1u);

  EXPECT_FALSE(video::standardCopy(MonitorRect{3000, 0, 3100, 10}).ok());
}

TEST(CaptureX11, FastCapturerDeliversFirstFrameThenOnlyChanges) {
  ORVANE_REQUIRE_X();
  Painter p;
  ASSERT_TRUE(p.ok());
  p.pattern(0, 0, 960, 540, 2);

  auto cap = video::newFastCapturer({0, 0}, {960, 1080});
  ASSERT_TRUE(cap.ok()) << cap.error().text();
  EXPECT_EQ((*cap)->Name(), "X11 shared memory (damage)");

  auto first = (*cap)->Grab(50);
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_TRUE(first->has_value());
  const Frame& f = **first;
  EXPECT_EQ(f.W, 960);
  EXPECT_EQ(f.H, 1080);
  EXPECT_EQ(f.Stride, 3840);
  EXPECT_TRUE(f.BGRA);
  EXPECT_NE(f.pool, nullptr);
  EXPECT_EQ(patternMisses(f, 0, 0, 0, 0, 960, 540, 2), 0);

  // A still screen: no frame, no error, after waiting out the time-out.
  const auto t0 = std::chrono::steady_clock::now();
  auto still = (*cap)->Grab(60);
  ASSERT_TRUE(still.ok());
  EXPECT_FALSE(still->has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(55));

  // A change outside the rectangle is not this capturer's business.
  p.fill(1500, 100, 50, 50, 0x00ff00);
  auto outside = (*cap)->Grab(100);
  ASSERT_TRUE(outside.ok());
  EXPECT_FALSE(outside->has_value());

  // Drawing inside it while Grab waits gives a frame with the new pixels.
  std::thread painter([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    Painter q;
    q.pattern(200, 300, 64, 64, 3);
  });
  auto changed = (*cap)->Grab(2000);
  painter.join();
  ASSERT_TRUE(changed.ok()) << changed.error().text();
  ASSERT_TRUE(changed->has_value());
  EXPECT_EQ(patternMisses(**changed, 0, 0, 200, 300, 64, 64, 3), 0);
  // Only the change was read from the screen, yet the frame is the whole rectangle as it is.
  auto full = video::standardCopy({0, 0, 960, 1080});
  ASSERT_TRUE(full.ok());
  EXPECT_TRUE(std::equal(full->Pix.begin(), full->Pix.end(), (**changed).Pix.begin()));

  // Frames outlive their capturer; releasing them afterwards returns buffers to the pool.
  (*cap)->Close();
  (*cap)->Close();
  auto pool = (**changed).pool;
  (**changed).Release();
  EXPECT_GE(pool->idle(), 1u);
}

// The damage capture of the right half: only damaged parts are read, in the picture's own
// coordinates, and the kept picture always equals a full copy of the monitor.
TEST(CaptureX11, DamageCapturerKeepsThePictureAndReportsWhereItChanged) {
  ORVANE_REQUIRE_X();
  Painter p;
  ASSERT_TRUE(p.ok());
  const MonitorRect half{960, 0, 1920, 1080};
  p.pattern(900, 0, 1020, 600, 4);
  auto cap = video::newDamageCapturer(half);
  ASSERT_TRUE(cap.ok()) << cap.error().text();
  auto sameAsCopy = [&] {
    auto full = video::standardCopy(half);
    const Frame& pic = (*cap)->picture();
    return full.ok() && pic.W == full->W && pic.H == full->H && pic.Stride == full->Stride &&
           std::equal(pic.Pix.begin(), pic.Pix.end(), full->Pix.begin());
  };
  auto first = (*cap)->Grab();
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first.value(), (std::vector<MonitorRect>{{0, 0, 960, 1080}}));
  EXPECT_TRUE(sameAsCopy());

  auto still = (*cap)->Grab();
  ASSERT_TRUE(still.ok());
  EXPECT_TRUE(still->empty());
  p.fill(100, 100, 50, 50, 0x00ff00);  // the other half
  still = (*cap)->Grab();
  ASSERT_TRUE(still.ok());
  EXPECT_TRUE(still->empty());

  // The damage event can reach our connection a moment after the painter's own round trip:
  // grabs until the picture matches a copy (or a second passed), gathering what each reported.
  std::vector<MonitorRect> got;
  auto settle = [&] {
    got.clear();
    for (int i = 0; i < 200; ++i) {
      auto g = (*cap)->Grab();
      if (!g.ok()) return false;
      got.insert(got.end(), g->begin(), g->end());
      if (!got.empty() && sameAsCopy()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };

  // Two parts, one reaching past the monitor's left edge.
  p.pattern(1000, 200, 64, 10, 5);
  p.fill(940, 700, 40, 30, 0x123456);
  ASSERT_TRUE(settle());
  auto covered = [&](int x, int y) {
    for (const MonitorRect& r : got)
      if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) return true;
    return false;
  };
  EXPECT_TRUE(covered(40, 200) && covered(103, 209) && covered(0, 700) && covered(19, 729));
  for (const MonitorRect& r : got) {
    EXPECT_GE(r.left, 0);
    EXPECT_LE(r.right, 960);
  }

  // Many scattered changes (more than are read one by one) still leave an exact picture.
  for (int i = 0; i < 40; ++i) p.fill(970 + 23 * i, 20 * i + 3, 3, 2, 0x010101u * i);
  EXPECT_TRUE(settle());
}

TEST(CaptureX11, CaptureLoopUsesTheFastCapturer) {
  ORVANE_REQUIRE_X();
  std::mutex mu;
  video::Settings settings;
  util::Event closed;
  video::SessionLink link{&mu, &settings, &closed, "x", nullptr, nullptr, nullptr};
  auto q = video::newHandoffQueue();
  std::thread loop([&] { video::captureLoop(link, *q, true); });
  auto cf = q->popFor(std::chrono::seconds(5));
  closed.raise();
  loop.join();
  ASSERT_TRUE(cf.has_value());
  EXPECT_TRUE(cf->gpu);
  EXPECT_EQ(cf->mons, 1);
  EXPECT_EQ(cf->f.W, 1920);
  EXPECT_EQ(settings.captureName, "X11 shared memory (damage)");
}

TEST(CaptureX11, FastCapturerOffScreenFailsToOpen) {
  ORVANE_REQUIRE_X();
  auto cap = video::newFastCapturer({4000, 0}, {5000, 100});
  ASSERT_FALSE(cap.ok());
  EXPECT_EQ(cap.error().text().rfind("desktop duplication: ", 0), 0u) << cap.error().text();
}

TEST(CaptureX11, TwoVirtualMonitorsListedInOrderAndCapturedSeparately) {
  ORVANE_REQUIRE_X();
  ASSERT_EQ(std::system("xrandr --setmonitor orvane-left 960/254x1080/286+0+0 screen >/dev/null"),
            0);
  ASSERT_EQ(std::system("xrandr --setmonitor orvane-right 960/254x1080/286+960+0 none >/dev/null"),
            0);
  struct Cleanup {
    ~Cleanup() {
      (void)std::system("xrandr --delmonitor orvane-right >/dev/null 2>&1");
      (void)std::system("xrandr --delmonitor orvane-left >/dev/null 2>&1");
    }
  } cleanup;

  auto mons = screenMonitors();
  ASSERT_EQ(mons.size(), 2u);
  EXPECT_EQ(mons[0], (platform::ScreenRect{0, 0, 960, 1080}));
  EXPECT_EQ(mons[1], (platform::ScreenRect{960, 0, 1920, 1080}));

  Painter p;
  ASSERT_TRUE(p.ok());
  p.fill(0, 0, 960, 1080, 0xff0000);
  p.fill(960, 0, 960, 1080, 0x0000ff);
  const std::uint32_t colour[2] = {0xff0000, 0x0000ff};
  for (int i = 0; i < 2; ++i) {
    MonitorRect r{mons[i].left, mons[i].top, mons[i].right, mons[i].bottom};
    auto copy = video::standardCopy(r);
    ASSERT_TRUE(copy.ok()) << copy.error().text();
    auto cap = video::newFastCapturer({r.left, r.top}, {r.right, r.bottom});
    ASSERT_TRUE(cap.ok()) << cap.error().text();
    auto fast = (*cap)->Grab(50);
    ASSERT_TRUE(fast.ok() && fast->has_value());
    for (const Frame* f : {&*copy, &**fast}) {
      ASSERT_EQ(f->W, 960);
      EXPECT_EQ(rgbAt(*f, 0, 0), colour[i]);
      EXPECT_EQ(rgbAt(*f, 959, 1079), colour[i]);
      EXPECT_EQ(rgbAt(*f, 480, 540), colour[i]);
    }
  }
}

}  // namespace
