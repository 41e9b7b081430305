#include "platform/keymap.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>

#include "util/text.h"

namespace platform {
namespace {

struct KeyEntry {
  vkey win;
  std::vector<std::uint32_t> syms;  // X keysyms, best first
};

using KeyTable = std::unordered_map<std::string, KeyEntry>;

KeyTable buildTable() {
  KeyTable t;
  auto fixed = [&](const char* name, std::uint16_t vk, bool ext, std::vector<std::uint32_t> syms) {
    t[name] = KeyEntry{vkey{vk, ext}, std::move(syms)};
  };
  // name, virtual key, extended, X keysyms
  fixed("Enter", 13, false, {0xff0d});                     // VK_RETURN, Return
  fixed("Escape", 27, false, {0xff1b});                    // VK_ESCAPE
  fixed("Backspace", 8, false, {0xff08});                  // VK_BACK
  fixed("Tab", 9, false, {0xff09});                        // VK_TAB
  fixed("Space", 32, false, {0x0020});                     // VK_SPACE
  fixed("ShiftLeft", 160, false, {0xffe1});                // VK_LSHIFT
  fixed("ShiftRight", 161, false, {0xffe2, 0xffe1});       // VK_RSHIFT
  fixed("ControlLeft", 162, false, {0xffe3});              // VK_LCONTROL
  fixed("ControlRight", 163, true, {0xffe4, 0xffe3});      // VK_RCONTROL
  fixed("AltLeft", 164, false, {0xffe9, 0xffe7});          // VK_LMENU; Alt_L, Meta_L
  fixed("AltRight", 165, true, {0xffea, 0xfe03, 0xffe9});  // VK_RMENU; Alt_R, AltGr
  fixed("MetaLeft", 91, true, {0xffeb});                   // VK_LWIN; Super_L
  fixed("MetaRight", 92, true, {0xffec, 0xffeb});          // VK_RWIN; Super_R
  fixed("ContextMenu", 93, true, {0xff67});                // VK_APPS; Menu
  fixed("CapsLock", 20, false, {0xffe5});                  // VK_CAPITAL
  fixed("ArrowLeft", 37, true, {0xff51});                  // VK_LEFT
  fixed("ArrowUp", 38, true, {0xff52});                    // VK_UP
  fixed("ArrowRight", 39, true, {0xff53});                 // VK_RIGHT
  fixed("ArrowDown", 40, true, {0xff54});                  // VK_DOWN
  fixed("Insert", 45, true, {0xff63});                     // VK_INSERT
  fixed("Delete", 46, true, {0xffff});                     // VK_DELETE
  fixed("Home", 36, true, {0xff50});                       // VK_HOME
  fixed("End", 35, true, {0xff57});                        // VK_END
  fixed("PageUp", 33, true, {0xff55});                     // VK_PRIOR; Prior
  fixed("PageDown", 34, true, {0xff56});                   // VK_NEXT; Next
  fixed("PrintScreen", 44, true, {0xff61});                // VK_SNAPSHOT; Print
  fixed("ScrollLock", 145, false, {0xff14});               // VK_SCROLL
  fixed("Pause", 19, false, {0xff13});                     // VK_PAUSE
  fixed("NumLock", 144, true, {0xff7f});                   // VK_NUMLOCK
  fixed("NumpadMultiply", 106, false, {0xffaa});           // VK_MULTIPLY
  fixed("NumpadAdd", 107, false, {0xffab});                // VK_ADD
  fixed("NumpadSubtract", 109, false, {0xffad});           // VK_SUBTRACT
  fixed("NumpadDecimal", 110, false, {0xff9f, 0xffae});    // VK_DECIMAL; KP_Delete, KP_Decimal
  fixed("NumpadDivide", 111, true, {0xffaf});              // VK_DIVIDE
  fixed("NumpadEnter", 13, true, {0xff8d});                // VK_RETURN; KP_Enter
  fixed("Minus", 189, false, {0x002d});                    // VK_OEM_MINUS
  fixed("Equal", 187, false, {0x003d});                    // VK_OEM_PLUS
  fixed("BracketLeft", 219, false, {0x005b});              // VK_OEM_4
  fixed("BracketRight", 221, false, {0x005d});             // VK_OEM_6
  fixed("Backslash", 220, false, {0x005c});                // VK_OEM_5
  fixed("Semicolon", 186, false, {0x003b});                // VK_OEM_1
  fixed("Quote", 222, false, {0x0027});                    // VK_OEM_7; apostrophe
  fixed("Backquote", 192, false, {0x0060});                // VK_OEM_3; grave
  fixed("Comma", 188, false, {0x002c});                    // VK_OEM_COMMA
  fixed("Period", 190, false, {0x002e});                   // VK_OEM_PERIOD
  fixed("Slash", 191, false, {0x002f});                    // VK_OEM_2
  fixed("IntlBackslash", 226, false, {0x003c});            // VK_OEM_102; less
  fixed("AudioVolumeMute", 173, true, {0x1008ff12});       // VK_VOLUME_MUTE
  fixed("AudioVolumeDown", 174, true, {0x1008ff11});       // VK_VOLUME_DOWN
  fixed("AudioVolumeUp", 175, true, {0x1008ff13});         // VK_VOLUME_UP

  for (char c = 'A'; c <= 'Z'; ++c)
    t[std::string("Key") + c] = KeyEntry{vkey{static_cast<std::uint16_t>(c), false},
                                         {static_cast<std::uint32_t>(c - 'A' + 'a')}};
  for (char c = '0'; c <= '9'; ++c)
    t[std::string("Digit") + c] =
        KeyEntry{vkey{static_cast<std::uint16_t>(c), false}, {static_cast<std::uint32_t>(c)}};
  // The keypad keys without Num Lock, as second choice: KP_Insert, KP_End, KP_Down, ...
  static const std::uint32_t kpNav[10] = {0xff9e, 0xff9c, 0xff99, 0xff9b, 0xff96,
                                          0xff9d, 0xff98, 0xff95, 0xff97, 0xff9a};
  for (int i = 0; i <= 9; ++i)
    t["Numpad" + std::to_string(i)] = KeyEntry{vkey{static_cast<std::uint16_t>(96 + i), false},
                                               {0xffb0u + static_cast<std::uint32_t>(i), kpNav[i]}};
  for (int i = 1; i <= 24; ++i)
    t["F" + std::to_string(i)] = KeyEntry{vkey{static_cast<std::uint16_t>(111 + i), false},
                                          {0xffbdu + static_cast<std::uint32_t>(i)}};
  return t;
}

const KeyTable& table() {
  static const KeyTable t = buildTable();
  return t;
}

const KeyEntry* find(std::string_view name) {
  const KeyTable& t = table();
  auto it = t.find(std::string(name));
  return it == t.end() ? nullptr : &it->second;
}

double clamp01(double v) {
  if (!(v >= 0)) return 0;  // NaN counts as 0 too
  return v > 1 ? 1 : v;
}

// Truncation toward zero into a signed 32-bit value; out-of-range values saturate, NaN is 0.
std::int32_t toInt32(double v) {
  if (std::isnan(v)) return 0;
  v = std::trunc(v);
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

bool emptyRect(const ScreenRect& r) { return !(r.left < r.right) || !(r.top < r.bottom); }

// The target pixel of a fractional point on the monitor: 0 is its first pixel, 1 its last.
void targetPixel(const ScreenRect& mon, double x, double y, double& px, double& py) {
  const double w = static_cast<double>(mon.right) - mon.left;
  const double h = static_cast<double>(mon.bottom) - mon.top;
  px = mon.left + clamp01(x) * (w - 1);
  py = mon.top + clamp01(y) * (h - 1);
}

void absolute(const ScreenRect& mon, double x, double y, const win::VirtualScreen& vs,
              std::int32_t& ax, std::int32_t& ay) {
  double px = 0, py = 0;
  targetPixel(mon, x, y, px, py);
  ax = toInt32((px - vs.left) * 65535.0 / (static_cast<double>(vs.width) - 1));
  ay = toInt32((py - vs.top) * 65535.0 / (static_cast<double>(vs.height) - 1));
}

win::mInput mouseRecord(std::int32_t dx, std::int32_t dy, std::uint32_t data, std::uint32_t flags) {
  win::mInput in;
  in.Mi.Dx = dx;
  in.Mi.Dy = dy;
  in.Mi.MouseData = data;
  in.Mi.Flags = flags;
  return in;
}

win::kInput keyRecord(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
  win::kInput in;
  in.Ki.Vk = vk;
  in.Ki.Scan = scan;
  in.Ki.Flags = flags;
  return in;
}

}  // namespace

std::optional<vkey> lookupVKey(std::string_view name) {
  const KeyEntry* e = find(name);
  if (!e) return std::nullopt;
  return e->win;
}

std::vector<std::string> keyTableNames() {
  std::vector<std::string> names;
  for (const auto& [name, e] : table()) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

namespace win {

std::optional<mInput> mouseMove(const ScreenRect& mon, double x, double y,
                                const VirtualScreen& vs) {
  if (emptyRect(mon)) return std::nullopt;
  if (vs.width < 2 || vs.height < 2) return std::nullopt;
  std::int32_t ax = 0, ay = 0;
  absolute(mon, x, y, vs, ax, ay);
  return mouseRecord(ax, ay, 0, kMouseEventMove | kMouseEventVirtualDesk | kMouseEventAbsolute);
}

std::optional<mInput> mouseButton(int button, bool down) {
  switch (button) {
    case 0:
      return mouseRecord(0, 0, 0, down ? kMouseEventLeftDown : kMouseEventLeftUp);
    case 1:
      return mouseRecord(0, 0, 0, down ? kMouseEventMiddleDown : kMouseEventMiddleUp);
    case 2:
      return mouseRecord(0, 0, 0, down ? kMouseEventRightDown : kMouseEventRightUp);
    case 3:
      return mouseRecord(0, 0, 1, down ? kMouseEventXDown : kMouseEventXUp);
    case 4:
      return mouseRecord(0, 0, 2, down ? kMouseEventXDown : kMouseEventXUp);
    default:
      return std::nullopt;
  }
}

std::optional<std::int32_t> verticalWheelDelta(double dy) {
  if (dy == 0 || std::isnan(dy)) return std::nullopt;
  std::int32_t delta = toInt32(-1.2 * dy);
  if (delta == 0) delta = dy < 0 ? 40 : -40;
  return delta;
}

std::optional<std::int32_t> horizontalWheelDelta(double dx) {
  if (dx == 0 || std::isnan(dx)) return std::nullopt;
  return toInt32(1.2 * dx);
}

std::vector<mInput> mouseWheel(double dx, double dy) {
  std::vector<mInput> out;
  if (auto d = verticalWheelDelta(dy))
    out.push_back(mouseRecord(0, 0, static_cast<std::uint32_t>(*d), kMouseEventWheel));
  if (auto d = horizontalWheelDelta(dx))
    out.push_back(mouseRecord(0, 0, static_cast<std::uint32_t>(*d), kMouseEventHWheel));
  return out;
}

std::optional<kInput> key(std::string_view name, bool down, std::uint16_t (*scan)(std::uint16_t)) {
  auto k = lookupVKey(name);
  if (!k) return std::nullopt;
  std::uint32_t flags = k->ext ? kKeyEventExtendedKey : 0;
  if (!down) flags |= kKeyEventKeyUp;
  return keyRecord(k->vk, scan ? scan(k->vk) : 0, flags);
}

std::vector<kInput> typeText(std::string_view text, std::uint16_t (*scan)(std::uint16_t)) {
  std::vector<kInput> out;
  for (char16_t unit : util::toUTF16(text)) {
    if (unit == 13) continue;  // CR LF gives one Enter
    if (unit == 10) {
      out.push_back(*key("Enter", true, scan));
      out.push_back(*key("Enter", false, scan));
      continue;
    }
    out.push_back(keyRecord(0, unit, kKeyEventUnicode));
    out.push_back(keyRecord(0, unit, kKeyEventUnicode | kKeyEventKeyUp));
  }
  return out;
}

}  // namespace win

namespace xk {

std::vector<std::uint32_t> keysyms(std::string_view name) {
  const KeyEntry* e = find(name);
  if (!e) return {};
  return e->syms;
}

std::uint32_t keysymForChar(char32_t c) {
  switch (c) {
    case '\t':
      return 0xff09;  // Tab
    case '\b':
      return 0xff08;  // BackSpace
    case '\n':
    case '\r':
      return 0xff0d;  // Return
    case 0x1b:
      return 0xff1b;  // Escape
    default:
      break;
  }
  if (c < 0x20 || (c >= 0x7f && c < 0xa0) || c > 0x10ffff || (c >= 0xd800 && c < 0xe000)) return 0;
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return static_cast<std::uint32_t>(c);
  return 0x01000000u + static_cast<std::uint32_t>(c);
}

std::optional<unsigned> button(int domButton) {
  switch (domButton) {
    case 0:
      return 1u;
    case 1:
      return 2u;
    case 2:
      return 3u;
    case 3:
      return 8u;
    case 4:
      return 9u;
    default:
      return std::nullopt;
  }
}

std::optional<Point> pointerPixel(const ScreenRect& mon, double x, double y, int rootW, int rootH) {
  if (emptyRect(mon)) return std::nullopt;
  if (rootW < 2 || rootH < 2) return std::nullopt;
  std::int32_t ax = 0, ay = 0;
  absolute(mon, x, y, win::VirtualScreen{0, 0, rootW, rootH}, ax, ay);
  // Back from 0..65535 to the pixel that absolute position names.
  auto pixel = [](std::int32_t a, int size) {
    double p = std::round(static_cast<double>(a) * (size - 1) / 65535.0);
    return static_cast<int>(std::clamp(p, 0.0, static_cast<double>(size - 1)));
  };
  return Point{pixel(ax, rootW), pixel(ay, rootH)};
}

int WheelClicks::take(std::int32_t delta, std::int32_t& acc) {
  if ((acc > 0 && delta < 0) || (acc < 0 && delta > 0)) acc = 0;
  acc = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(static_cast<std::int64_t>(acc) + delta, -(1 << 30), 1 << 30));
  int clicks = acc / 120;
  acc -= clicks * 120;
  if (clicks > kMaxClicks || clicks < -kMaxClicks) {
    clicks = clicks > 0 ? kMaxClicks : -kMaxClicks;
    acc = 0;
  }
  return clicks;
}

std::vector<WheelClicks::Clicks> WheelClicks::add(double dx, double dy) {
  std::vector<Clicks> out;
  if (auto d = win::verticalWheelDelta(dy)) {
    int n = take(*d, accV_);
    if (n > 0) out.push_back({4, n});
    if (n < 0) out.push_back({5, -n});
  }
  if (auto d = win::horizontalWheelDelta(dx)) {
    int n = take(*d, accH_);
    if (n > 0) out.push_back({7, n});
    if (n < 0) out.push_back({6, -n});
  }
  return out;
}

}  // namespace xk

}  // namespace platform
