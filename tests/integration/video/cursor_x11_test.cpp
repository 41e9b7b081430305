// The pointer on a private X server: where it is and its picture, read through XFixes, and the
// messages that reach the viewer over the loopback "screen" channel when it moves or changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/cursor.h"
#include "platform/desktop.h"
#include "rtc/loopback.h"
#include "support/xvfb.h"
#include "unit/video/capture_fakes.h"
#include "video/cursor.h"

#include <X11/Xlib.h>
#include <X11/cursorfont.h>

namespace {

using namespace std::chrono_literals;

// A client of the test's own that moves the pointer and sets the root window's cursor.
struct pointer {
  Display* d = XOpenDisplay(nullptr);
  ~pointer() {
    if (d) XCloseDisplay(d);
  }
  void moveTo(int x, int y) {
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
    XSync(d, False);
  }
  void shape(unsigned font) {
    XDefineCursor(d, DefaultRootWindow(d), XCreateFontCursor(d, font));
    XSync(d, False);
  }
};

platform::CursorReaderPtr openReader() {
  platform::CursorReaderPtr r;
  platform::runOnDesktop([&] {
    auto got = platform::openCursorReader();
    EXPECT_TRUE(got) << got.error().text();
    if (got) r = std::move(*got);
  });
  return r;
}

template <class T>
T onDesktop(const std::function<T()>& fn) {
  std::optional<T> out;
  platform::runOnDesktop([&] { out.emplace(fn()); });
  return std::move(*out);
}

TEST(CursorX11, ReadsPositionAndANewShapeAfterItChanges) {
  ORVANE_REQUIRE_X();
  pointer p;
  ASSERT_TRUE(p.d);
  p.shape(XC_left_ptr);
  p.moveTo(123, 45);
  auto r = openReader();
  ASSERT_TRUE(r);
  auto st = onDesktop<util::Result<platform::CursorState>>([&] { return r->state(); });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(st->visible);
  EXPECT_EQ(st->x, 123);
  EXPECT_EQ(st->y, 45);
  auto first = onDesktop<util::Result<platform::CursorImage>>([&] { return r->image(); });
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_GT(first->width, 0);
  ASSERT_GT(first->height, 0);
  EXPECT_EQ(first->rgba.size(), static_cast<std::size_t>(first->width) * first->height * 4);
  EXPECT_LT(first->hotX, first->width);

  p.shape(XC_watch);
  std::uint64_t shape = st->shape;
  for (int i = 0; i < 200 && shape == st->shape; ++i) {
    std::this_thread::sleep_for(5ms);
    auto again = onDesktop<util::Result<platform::CursorState>>([&] { return r->state(); });
    ASSERT_TRUE(again);
    shape = again->shape;
  }
  EXPECT_NE(shape, st->shape);
  auto second = onDesktop<util::Result<platform::CursorImage>>([&] { return r->image(); });
  ASSERT_TRUE(second);
  EXPECT_NE(second->rgba, first->rgba);
}

TEST(CursorX11, TheViewerGetsTheShapeAndFollowsThePointer) {
  ORVANE_REQUIRE_X();
  pointer p;
  ASSERT_TRUE(p.d);
  p.shape(XC_left_ptr);
  p.moveTo(300, 200);
  rtc::loopback::Pair pair;
  auto viewer = pair.openChannel("screen");
  pair.idle();
  rtc::DataChannelPtr ch = viewer->agentEnd();
  ASSERT_TRUE(ch);
  capfake::session s;
  video::screenGeometry geo;
  geo.set({1920, 1080, 0});
  video::cursorTiming t;
  t.poll = 4ms;
  std::thread loop([&] { video::cursorLoop(s.link(), ch, geo, t); });

  ASSERT_TRUE(viewer->waitReceived(2, 5s));
  auto got = viewer->received();
  EXPECT_EQ(got[0].data[0], 5);
  EXPECT_EQ(got[1].data, video::cursorPositionMessage(300, 200, true));

  p.moveTo(1000, 700);
  p.shape(XC_xterm);
  // The new shape and the new position arrive; the two may be seen in one poll or in two.
  bool moved = false, reshaped = false;
  for (int i = 0; i < 500 && !(moved && reshaped); ++i) {
    std::this_thread::sleep_for(4ms);
    got = viewer->received();
    auto lastPosition =
        std::find_if(got.rbegin(), got.rend(), [](const auto& m) { return m.data[0] == 4; });
    moved = lastPosition != got.rend() &&
            lastPosition->data == video::cursorPositionMessage(1000, 700, true);
    reshaped =
        std::count_if(got.begin(), got.end(), [](const auto& m) { return m.data[0] == 5; }) >= 2;
  }
  EXPECT_TRUE(moved);
  EXPECT_TRUE(reshaped);
  s.closed.raise();
  loop.join();
}

}  // namespace
