// XTest injection against a private Xvfb: the pointer lands where the arithmetic says, and
// clicks, wheel, keys and typed text reach a window of the test's own X client.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/input.h"
#include "platform/keymap.h"
#include "platform/linux/x11.h"
#include "support/xvfb.h"
#include "util/text.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;

// A mapped, focused 200 x 200 window at (100, 100) on a connection of the test's own.
class TestWindow {
 public:
  TestWindow() {
    d_ = platform::x11::openDisplay();  // sets Xlib up for threads before any connection
    if (!d_) return;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask =
        ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask | StructureNotifyMask;
    w_ = XCreateWindow(d_, DefaultRootWindow(d_), 100, 100, 200, 200, 0, CopyFromParent,
                       InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
    XMapRaised(d_, w_);
    XEvent e;
    do XWindowEvent(d_, w_, StructureNotifyMask, &e);
    while (e.type != MapNotify);
    XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
    XSync(d_, False);
  }
  ~TestWindow() {
    if (d_) XCloseDisplay(d_);
  }
  Display* display() const { return d_; }

  // Events of the window until `n` arrived or 2 s passed (keyboard mapping changes are
  // applied on the way, as any client does).
  std::vector<XEvent> events(std::size_t n) {
    std::vector<XEvent> out;
    auto until = std::chrono::steady_clock::now() + 2s;
    while (out.size() < n && std::chrono::steady_clock::now() < until) {
      while (XPending(d_) && out.size() < n) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
        if (e.type == ButtonPress || e.type == ButtonRelease || e.type == KeyPress ||
            e.type == KeyRelease)
          out.push_back(e);
      }
      if (out.size() < n) {
        XSync(d_, False);
        if (!XPending(d_)) usleep(2000);
      }
    }
    return out;
  }

  // What the key presses among `evs` type, as text (Return as a line feed). Symbols are
  // looked up in the server's mapping as it is now, as a client that refreshed its keymap
  // would see it when it reads the events late.
  std::string typed(std::vector<XEvent>& evs) {
    std::string s;
    for (auto& e : evs) {
      if (e.type != KeyPress) continue;
      int per = 0;
      KeySym* row = XGetKeyboardMapping(d_, static_cast<KeyCode>(e.xkey.keycode), 1, &per);
      if (!row) continue;
      KeySym sym = row[0];
      if ((e.xkey.state & ShiftMask) && per > 1 && row[1] != NoSymbol) sym = row[1];
      XFree(row);
      if (sym == XK_Return)
        s += '\n';
      else if ((sym >= 0x20 && sym <= 0x7e) || (sym >= 0xa0 && sym <= 0xff))
        util::appendRune(s, static_cast<char32_t>(sym));
      else if ((sym & 0xff000000) == 0x01000000)
        util::appendRune(s, static_cast<char32_t>(sym & 0x00ffffff));
      // modifier presses type nothing
    }
    return s;
  }

 private:
  Display* d_ = nullptr;
  Window w_ = 0;
};

platform::xk::Point pointer(Display* d) {
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return {rx, ry};
}

TEST(XTestInput, PointerLandsWhereTheMappingSays) {
  ORVANE_REQUIRE_X();
  TestWindow tw;
  ASSERT_TRUE(tw.display());
  Display* d = tw.display();
  const int w = DisplayWidth(d, 0), h = DisplayHeight(d, 0);
  auto& inj = platform::systemInjector();
  struct {
    platform::Rect mon;
    double x, y;
  } cases[] = {
      {{0, 0, w, h}, 0.5, 0.5}, {{0, 0, w, h}, 0, 0},     {{0, 0, w, h}, 1, 1},
      {{0, 0, w, h}, -0.3, 2},  {{w / 2, 0, w, h}, 0, 0}, {{100, 100, 300, 300}, 0.25, 0.75},
  };
  for (const auto& c : cases) {
    inj.MouseMove(c.mon, c.x, c.y);
    auto want = platform::xk::pointerPixel(c.mon, c.x, c.y, w, h);
    ASSERT_TRUE(want);
    EXPECT_EQ(pointer(d), *want) << c.mon.left << " " << c.x << "," << c.y;
  }
  // An empty rectangle leaves the pointer where it is.
  auto before = pointer(d);
  inj.MouseMove({0, 0, 0, 0}, 0.9, 0.9);
  EXPECT_EQ(pointer(d), before);
}

TEST(XTestInput, ButtonsAndWheelReachTheWindow) {
  ORVANE_REQUIRE_X();
  TestWindow tw;
  ASSERT_TRUE(tw.display());
  auto& inj = platform::systemInjector();
  inj.MouseMove({100, 100, 300, 300}, 0.5, 0.5);
  for (int b : {0, 1, 2, 3, 4, 5}) {
    inj.MouseButton(b, true);
    inj.MouseButton(b, false);
  }
  inj.MouseWheel(0, 100);   // one click down
  inj.MouseWheel(0, -240);  // two clicks up
  inj.MouseWheel(-100, 0);  // one click left
  auto evs = tw.events(18);
  std::vector<std::pair<int, unsigned>> got;
  for (auto& e : evs) got.emplace_back(e.type, e.xbutton.button);
  std::vector<std::pair<int, unsigned>> want;
  for (unsigned b : {1u, 2u, 3u, 8u, 9u, 5u, 4u, 4u, 6u}) {
    want.emplace_back(ButtonPress, b);
    want.emplace_back(ButtonRelease, b);
  }
  EXPECT_EQ(got, want);
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs[0].xbutton.x, 99);  // the window's own coordinates of the monitor's centre
  EXPECT_EQ(evs[0].xbutton.y, 99);
}

TEST(XTestInput, KeysReachTheFocusedWindow) {
  ORVANE_REQUIRE_X();
  TestWindow tw;
  ASSERT_TRUE(tw.display());
  auto& inj = platform::systemInjector();
  inj.Key("f10", true);  // not a key name: nothing
  inj.Key("KeyQ", true);
  inj.Key("KeyQ", false);
  inj.Key("ShiftLeft", true);
  inj.Key("Digit1", true);
  inj.Key("Digit1", false);
  inj.Key("ShiftLeft", false);
  inj.Key("F10", true);
  inj.Key("F10", false);
  auto evs = tw.events(8);
  ASSERT_EQ(evs.size(), 8u);
  std::vector<KeySym> syms;
  for (auto& e : evs) {
    KeySym s = NoSymbol;
    char buf[8];
    XLookupString(&e.xkey, buf, sizeof buf, &s, nullptr);
    syms.push_back(s);
  }
  EXPECT_EQ(syms, (std::vector<KeySym>{XK_q, XK_q, XK_Shift_L, XK_exclam, XK_exclam, XK_Shift_L,
                                       XK_F10, XK_F10}));
  EXPECT_EQ(evs[0].type, KeyPress);
  EXPECT_EQ(evs[1].type, KeyRelease);
}

TEST(XTestInput, TypedTextArrivesWhole) {
  ORVANE_REQUIRE_X();
  TestWindow tw;
  ASSERT_TRUE(tw.display());
  auto& inj = platform::systemInjector();
  // letters, shifted characters, CR LF as one Enter, Latin-1, a character with no key and
  // one outside the Basic Multilingual Plane
  const std::string text = "aB!\r\nz\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  inj.TypeText(text);
  auto evs = tw.events(20);
  EXPECT_EQ(tw.typed(evs), "aB!\nz\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  // typing the same again works (bindings are reused)
  inj.TypeText(
      "\xE2\x82\xAC"
      "a");
  evs = tw.events(4);
  EXPECT_EQ(tw.typed(evs),
            "\xE2\x82\xAC"
            "a");
}

TEST(XTestInput, ManyDistinctUnboundCharacters) {
  ORVANE_REQUIRE_X();
  TestWindow tw;
  ASSERT_TRUE(tw.display());
  // Three batches of 15 characters without a key: more than the server's spare keycodes
  // (19 on Xvfb), so later batches rebind keycodes the earlier ones used.
  for (char32_t base : {0x0410, 0x0430, 0x05D0}) {  // Cyrillic capitals, small; Hebrew
    std::string text;
    for (char32_t c = base; c < base + 15; ++c) util::appendRune(text, c);
    platform::systemInjector().TypeText(text);
    auto evs = tw.events(30);
    EXPECT_EQ(tw.typed(evs), text);
  }
}

}  // namespace
