#include "platform/keymap.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <cstring>

namespace platform {
namespace {

using win::kInput;
using win::mInput;

std::uint16_t fakeScan(std::uint16_t vk) { return static_cast<std::uint16_t>(vk + 1000); }

// ---- Windows pointer ------------------------------------------------------------------------

struct MoveCase {
  ScreenRect mon;
  win::VirtualScreen vs;
  double x, y;
  std::int32_t ax, ay;
};

TEST(WinMouse, AbsoluteMapping) {
  const ScreenRect one{0, 0, 1920, 1080};
  const win::VirtualScreen vs1{0, 0, 1920, 1080};
  const MoveCase cases[] = {
      {one, vs1, 0.5, 0.5, 32767, 32767},
      {one, vs1, 1, 1, 65535, 65535},
      {one, vs1, -0.3, 0, 0, 0},
      {one, vs1, 7, 2, 65535, 65535},
      // the second of two side-by-side monitors
      {{1920, 0, 3840, 1080}, {0, 0, 3840, 1080}, 0, 0, 32776, 0},
      {{1920, 0, 3840, 1080}, {0, 0, 3840, 1080}, 1, 1, 65535, 65535},
      // a monitor left of the primary one (negative virtual coordinates)
      {{-1920, 0, 0, 1080}, {-1920, 0, 3840, 1080}, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto in = win::mouseMove(c.mon, c.x, c.y, c.vs);
    ASSERT_TRUE(in) << c.x << "," << c.y;
    EXPECT_EQ(in->Type, win::kInputMouse);
    EXPECT_EQ(in->Mi.Dx, c.ax) << c.mon.left << " " << c.x;
    EXPECT_EQ(in->Mi.Dy, c.ay) << c.mon.left << " " << c.y;
    EXPECT_EQ(in->Mi.Flags, 0xC001u);
    EXPECT_EQ(in->Mi.MouseData, 0u);
  }
}

TEST(WinMouse, NothingForEmptyMonitorOrTinyVirtualScreen) {
  EXPECT_FALSE(win::mouseMove({0, 0, 0, 0}, 0.5, 0.5, {0, 0, 1920, 1080}));
  EXPECT_FALSE(win::mouseMove({10, 0, 5, 100}, 0.5, 0.5, {0, 0, 1920, 1080}));
  EXPECT_FALSE(win::mouseMove({0, 0, 1920, 1080}, 0.5, 0.5, {0, 0, 1, 1080}));
  EXPECT_FALSE(win::mouseMove({0, 0, 1920, 1080}, 0.5, 0.5, {0, 0, 1920, 0}));
}

TEST(WinMouse, Buttons) {
  struct {
    int b;
    bool down;
    std::uint32_t flags, data;
  } cases[] = {
      {0, true, 0x0002, 0}, {0, false, 0x0004, 0}, {1, true, 0x0020, 0}, {1, false, 0x0040, 0},
      {2, true, 0x0008, 0}, {2, false, 0x0010, 0}, {3, true, 0x0080, 1}, {3, false, 0x0100, 1},
      {4, true, 0x0080, 2}, {4, false, 0x0100, 2},
  };
  for (const auto& c : cases) {
    auto in = win::mouseButton(c.b, c.down);
    ASSERT_TRUE(in) << c.b;
    EXPECT_EQ(in->Mi.Flags, c.flags) << c.b << c.down;
    EXPECT_EQ(in->Mi.MouseData, c.data) << c.b;
    EXPECT_EQ(in->Mi.Dx, 0);
    EXPECT_EQ(in->Mi.Dy, 0);
  }
  EXPECT_FALSE(win::mouseButton(5, true));
  EXPECT_FALSE(win::mouseButton(-1, false));
}

TEST(WinMouse, WheelDeltas) {
  struct {
    double dx, dy;
    std::vector<std::pair<std::uint32_t, std::int32_t>> want;  // flags, delta
  } cases[] = {
      {0, 100, {{0x0800, -120}}},
      {0, 0.5, {{0x0800, -40}}},
      {0, -0.5, {{0x0800, 40}}},
      {0, -3, {{0x0800, 3}}},
      {0.5, 0, {{0x1000, 0}}},
      {-100, 0, {{0x1000, -120}}},
      {10, 10, {{0x0800, -12}, {0x1000, 12}}},
      {0, 0, {}},
  };
  for (const auto& c : cases) {
    auto recs = win::mouseWheel(c.dx, c.dy);
    ASSERT_EQ(recs.size(), c.want.size()) << c.dx << "," << c.dy;
    for (std::size_t i = 0; i < recs.size(); ++i) {
      EXPECT_EQ(recs[i].Mi.Flags, c.want[i].first);
      EXPECT_EQ(static_cast<std::int32_t>(recs[i].Mi.MouseData), c.want[i].second)
          << c.dx << "," << c.dy;
    }
  }
}

// ---- Windows keys ---------------------------------------------------------------------------

TEST(WinKeys, TableEntries) {
  struct {
    const char* name;
    std::uint16_t vk;
    bool ext;
  } cases[] = {
      {"Enter", 13, false},         {"NumpadEnter", 13, true},
      {"F10", 121, false},          {"F1", 112, false},
      {"F24", 135, false},          {"KeyA", 65, false},
      {"KeyZ", 90, false},          {"Digit0", 48, false},
      {"Digit9", 57, false},        {"Numpad0", 96, false},
      {"Numpad9", 105, false},      {"ControlRight", 163, true},
      {"AltRight", 165, true},      {"ShiftRight", 161, false},
      {"NumpadDivide", 111, true},  {"IntlBackslash", 226, false},
      {"AudioVolumeUp", 175, true}, {"NumLock", 144, true},
  };
  for (const auto& c : cases) {
    auto k = lookupVKey(c.name);
    ASSERT_TRUE(k) << c.name;
    EXPECT_EQ(*k, (vkey{c.vk, c.ext})) << c.name;
  }
  for (const char* bad : {"f10", "enter", "Key1", "Keya", "KeyÄ", "F0", "F25", "Digit10", ""})
    EXPECT_FALSE(lookupVKey(bad)) << bad;
  // 50 fixed + 26 letters + 10 digits + 10 keypad digits + 24 function keys
  EXPECT_EQ(keyTableNames().size(), 120u);
}

TEST(WinKeys, KeyRecords) {
  auto down = win::key("NumpadEnter", true, fakeScan);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->Type, win::kInputKeyboard);
  EXPECT_EQ(down->Ki.Vk, 13);
  EXPECT_EQ(down->Ki.Scan, 1013);
  EXPECT_EQ(down->Ki.Flags, 0x0001u);
  auto up = win::key("NumpadEnter", false, fakeScan);
  EXPECT_EQ(up->Ki.Flags, 0x0003u);
  auto enter = win::key("Enter", true, fakeScan);
  EXPECT_EQ(enter->Ki.Flags, 0u);
  EXPECT_EQ(win::key("Enter", false, fakeScan)->Ki.Flags, 0x0002u);
  EXPECT_FALSE(win::key("f10", true, fakeScan));
}

TEST(WinKeys, RecordLayout) {
  // The bytes SendInput sees: type at 0, the union at 8; mouse data at 16, flags at 20;
  // virtual key at 8, scan at 10, keyboard flags at 12.
  mInput m = *win::mouseButton(3, true);
  unsigned char mb[40];
  std::memcpy(mb, &m, 40);
  std::uint32_t v = 0;
  std::memcpy(&v, mb + 16, 4);
  EXPECT_EQ(v, 1u);
  std::memcpy(&v, mb + 20, 4);
  EXPECT_EQ(v, 0x0080u);
  kInput k = *win::key("NumpadEnter", true, fakeScan);
  unsigned char kb[40];
  std::memcpy(kb, &k, 40);
  std::memcpy(&v, kb, 4);
  EXPECT_EQ(v, 1u);
  std::uint16_t s = 0;
  std::memcpy(&s, kb + 8, 2);
  EXPECT_EQ(s, 13);
  std::memcpy(&s, kb + 10, 2);
  EXPECT_EQ(s, 1013);
  std::memcpy(&v, kb + 12, 4);
  EXPECT_EQ(v, 1u);
}

std::vector<std::pair<std::uint16_t, std::uint32_t>> unitsOf(const std::vector<kInput>& recs) {
  std::vector<std::pair<std::uint16_t, std::uint32_t>> out;
  for (const auto& r : recs) out.emplace_back(r.Ki.Vk ? r.Ki.Vk : r.Ki.Scan, r.Ki.Flags);
  return out;
}

TEST(WinKeys, TypeText) {
  using P = std::pair<std::uint16_t, std::uint32_t>;
  // a, CR, LF, b: CR LF gives one Enter (virtual key 13 down and up)
  auto recs = win::typeText("a\r\nb", fakeScan);
  EXPECT_EQ(unitsOf(recs), (std::vector<P>{{97, 4}, {97, 6}, {13, 0}, {13, 2}, {98, 4}, {98, 6}}));
  EXPECT_EQ(recs[2].Ki.Scan, 1013);
  EXPECT_EQ(recs[0].Ki.Vk, 0);
  // U+1F600 goes as its surrogate pair, each unit down and up
  recs = win::typeText("\xF0\x9F\x98\x80", fakeScan);
  EXPECT_EQ(unitsOf(recs), (std::vector<P>{{0xD83D, 4}, {0xD83D, 6}, {0xDE00, 4}, {0xDE00, 6}}));
  // an invalid byte becomes U+FFFD; a lone CR types nothing
  EXPECT_EQ(unitsOf(win::typeText("\xff\r", fakeScan)), (std::vector<P>{{0xFFFD, 4}, {0xFFFD, 6}}));
}

// ---- X11 ------------------------------------------------------------------------------------

TEST(XPointer, PixelsMatchTheAbsoluteMapping) {
  struct {
    ScreenRect mon;
    int rw, rh;
    double x, y;
    xk::Point want;
  } cases[] = {
      {{0, 0, 1920, 1080}, 1920, 1080, 0.5, 0.5, {959, 539}},
      {{0, 0, 1920, 1080}, 1920, 1080, 0, 0, {0, 0}},
      {{0, 0, 1920, 1080}, 1920, 1080, 1, 1, {1919, 1079}},
      {{0, 0, 1920, 1080}, 1920, 1080, -0.3, 1.5, {0, 1079}},
      {{1920, 0, 3840, 1080}, 3840, 1080, 0, 0, {1920, 0}},
      {{1920, 0, 3840, 1080}, 3840, 1080, 1, 1, {3839, 1079}},
      {{100, 50, 300, 250}, 1024, 768, 0.5, 0.5, {199, 149}},
  };
  for (const auto& c : cases) {
    auto p = xk::pointerPixel(c.mon, c.x, c.y, c.rw, c.rh);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, c.want) << c.mon.left << " " << c.x << "," << c.y;
  }
  EXPECT_FALSE(xk::pointerPixel({0, 0, 0, 0}, 0.5, 0.5, 1920, 1080));
  EXPECT_FALSE(xk::pointerPixel({0, 0, 1920, 1080}, 0.5, 0.5, 1, 1080));
}

TEST(XPointer, Buttons) {
  EXPECT_EQ(xk::button(0), 1u);
  EXPECT_EQ(xk::button(1), 2u);
  EXPECT_EQ(xk::button(2), 3u);
  EXPECT_EQ(xk::button(3), 8u);
  EXPECT_EQ(xk::button(4), 9u);
  EXPECT_FALSE(xk::button(5));
  EXPECT_FALSE(xk::button(-1));
}

TEST(XPointer, WheelClicksPer120Units) {
  using C = xk::WheelClicks::Clicks;
  auto flat = [](const std::vector<C>& v) {
    std::vector<std::pair<unsigned, int>> out;
    for (const auto& c : v) out.emplace_back(c.button, c.count);
    return out;
  };
  using V = std::vector<std::pair<unsigned, int>>;
  xk::WheelClicks w;
  EXPECT_EQ(flat(w.add(0, 100)), (V{{5, 1}}));   // -120: one click down
  EXPECT_EQ(flat(w.add(0, -300)), (V{{4, 3}}));  // +360: three clicks up
  EXPECT_EQ(flat(w.add(0, 0.5)), V{});           // -40 waits...
  EXPECT_EQ(flat(w.add(0, 0.5)), V{});           // -80
  EXPECT_EQ(flat(w.add(0, 0.5)), (V{{5, 1}}));   // -120: one click
  EXPECT_EQ(flat(w.add(0, 0.5)), V{});           // -40
  EXPECT_EQ(flat(w.add(0, -66)), V{});           // +79: direction change drops the -40
  EXPECT_EQ(flat(w.add(0, -35)), (V{{4, 1}}));   // +79 +42 = 121: one click up
  EXPECT_EQ(flat(w.add(0.5, 0)), V{});           // a horizontal 0 adds nothing
  EXPECT_EQ(flat(w.add(-250, 0)), (V{{6, 2}}));  // -300: two clicks left, -60 kept
  EXPECT_EQ(flat(w.add(-50, 0)), (V{{6, 1}}));   // -60 -60: one more
  // absurd deltas from the network are capped, and nothing carries over
  EXPECT_EQ(flat(w.add(0, 1e300)), (V{{5, xk::WheelClicks::kMaxClicks}}));
  EXPECT_EQ(flat(w.add(0, -1e12)), (V{{4, xk::WheelClicks::kMaxClicks}}));
  EXPECT_EQ(flat(w.add(0, -50)), V{});  // +60 alone: no click
}

TEST(XKeys, SameNamesAsTheWindowsTable) {
  for (const auto& name : keyTableNames()) EXPECT_FALSE(xk::keysyms(name).empty()) << name;
  struct {
    const char* name;
    std::uint32_t sym;
  } cases[] = {
      {"Enter", XK_Return},
      {"NumpadEnter", XK_KP_Enter},
      {"KeyA", XK_a},
      {"KeyZ", XK_z},
      {"Digit7", XK_7},
      {"F10", XK_F10},
      {"F24", XK_F24},
      {"F1", XK_F1},
      {"Numpad3", XK_KP_3},
      {"Backquote", XK_grave},
      {"Quote", XK_apostrophe},
      {"Delete", XK_Delete},
      {"PageUp", XK_Prior},
      {"MetaLeft", XK_Super_L},
      {"ContextMenu", XK_Menu},
      {"NumpadMultiply", XK_KP_Multiply},
      {"AudioVolumeMute", XF86XK_AudioMute},
      {"IntlBackslash", XK_less},
      {"Space", XK_space},
      {"Escape", XK_Escape},
  };
  for (const auto& c : cases) EXPECT_EQ(xk::keysyms(c.name).front(), c.sym) << c.name;
  EXPECT_TRUE(xk::keysyms("f10").empty());
  EXPECT_TRUE(xk::keysyms("Key1").empty());
}

TEST(XKeys, CharacterKeysyms) {
  EXPECT_EQ(xk::keysymForChar('a'), static_cast<std::uint32_t>(XK_a));
  EXPECT_EQ(xk::keysymForChar(U'é'), static_cast<std::uint32_t>(XK_eacute));
  EXPECT_EQ(xk::keysymForChar(U'€'), 0x010020ACu);
  EXPECT_EQ(xk::keysymForChar(U'\U0001F600'), 0x0101F600u);
  EXPECT_EQ(xk::keysymForChar('\t'), static_cast<std::uint32_t>(XK_Tab));
  EXPECT_EQ(xk::keysymForChar(0x01), 0u);
  EXPECT_EQ(xk::keysymForChar(0x85), 0u);
}

}  // namespace
}  // namespace platform
