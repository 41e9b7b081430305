// Portable input arithmetic and key tables shared by the injection backends:
//  - the Windows key table (DOM `code` name -> virtual key, extended flag) and the Windows input
//    records (the 40-byte INPUT layout of 64-bit Windows) that each operation produces;
//  - the X keysym table for the same names, the X button numbers and wheel clicks;
//  - the pointer mapping: absolute 0..65535 over the virtual desktop on Windows, root-window
//    pixels on X.
// Nothing here calls the system, so both backends' arithmetic is tested on any machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/screen.h"

namespace platform {

// ---- Windows --------------------------------------------------------------------------------

struct vkey {
  std::uint16_t vk = 0;
  bool ext = false;  // sent with KEYEVENTF_EXTENDEDKEY
  friend bool operator==(const vkey&, const vkey&) = default;
};

// The key table, built once; names are matched exactly, case included.
std::optional<vkey> lookupVKey(std::string_view name);
// Every name of the key table (the X table knows the same names).
std::vector<std::string> keyTableNames();

namespace win {

constexpr std::uint32_t kInputMouse = 0;
constexpr std::uint32_t kInputKeyboard = 1;

constexpr std::uint32_t kMouseEventMove = 0x0001;
constexpr std::uint32_t kMouseEventLeftDown = 0x0002;
constexpr std::uint32_t kMouseEventLeftUp = 0x0004;
constexpr std::uint32_t kMouseEventRightDown = 0x0008;
constexpr std::uint32_t kMouseEventRightUp = 0x0010;
constexpr std::uint32_t kMouseEventMiddleDown = 0x0020;
constexpr std::uint32_t kMouseEventMiddleUp = 0x0040;
constexpr std::uint32_t kMouseEventXDown = 0x0080;
constexpr std::uint32_t kMouseEventXUp = 0x0100;
constexpr std::uint32_t kMouseEventWheel = 0x0800;
constexpr std::uint32_t kMouseEventHWheel = 0x1000;
constexpr std::uint32_t kMouseEventVirtualDesk = 0x4000;
constexpr std::uint32_t kMouseEventAbsolute = 0x8000;

constexpr std::uint32_t kKeyEventExtendedKey = 0x0001;
constexpr std::uint32_t kKeyEventKeyUp = 0x0002;
constexpr std::uint32_t kKeyEventUnicode = 0x0004;

// The INPUT structure of 64-bit Windows, in its two forms used here.
struct mouseInput {
  std::int32_t Dx = 0;
  std::int32_t Dy = 0;
  std::uint32_t MouseData = 0;
  std::uint32_t Flags = 0;
  std::uint32_t Time = 0;
  std::uint64_t ExtraInfo = 0;
};
struct mInput {
  std::uint32_t Type = kInputMouse;
  std::uint32_t pad = 0;
  mouseInput Mi;
};
struct keybdInput {
  std::uint16_t Vk = 0;
  std::uint16_t Scan = 0;
  std::uint32_t Flags = 0;
  std::uint32_t Time = 0;
  std::uint64_t ExtraInfo = 0;
  std::uint64_t pad = 0;  // makes the keyboard record as long as the mouse record
};
struct kInput {
  std::uint32_t Type = kInputKeyboard;
  std::uint32_t pad = 0;
  keybdInput Ki;
};
static_assert(sizeof(mInput) == 40 && sizeof(kInput) == 40, "INPUT is 40 bytes on 64-bit Windows");

// GetSystemMetrics SM_XVIRTUALSCREEN .. SM_CYVIRTUALSCREEN.
struct VirtualScreen {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// The absolute move for a point given as fractions of monitor `mon`; nullopt when the monitor
// is empty or the virtual screen is narrower or lower than 2 pixels.
std::optional<mInput> mouseMove(const ScreenRect& mon, double x, double y, const VirtualScreen& vs);
// Buttons 0..4 (left, middle, right, back, forward); nullopt for any other number.
std::optional<mInput> mouseButton(int button, bool down);
// Vertical wheel record (if dy != 0), then horizontal (if dx != 0).
std::vector<mInput> mouseWheel(double dx, double dy);
// The record for a key name; nullopt when the name is not in the table. `scan` is the scan code
// MapVirtualKeyW gives for the virtual key.
std::optional<kInput> key(std::string_view name, bool down, std::uint16_t (*scan)(std::uint16_t));
// The records that type `text` (UTF-8): Unicode units down and up, Enter for a line feed,
// carriage returns skipped.
std::vector<kInput> typeText(std::string_view text, std::uint16_t (*scan)(std::uint16_t));

// The wheel deltas alone: vertical opposite to dy (at least 40 in size), horizontal as dx.
std::optional<std::int32_t> verticalWheelDelta(double dy);
std::optional<std::int32_t> horizontalWheelDelta(double dx);

}  // namespace win

// ---- X11 ------------------------------------------------------------------------------------

namespace xk {

// The keysyms for a key name, best first (a later one is used when the keymap has no key for
// the first); empty when the name is not in the table.
std::vector<std::uint32_t> keysyms(std::string_view name);

// The keysym of a character (Latin-1 directly, others as 0x01000000 + code point; tab,
// backspace, return and escape as their keys); 0 for other control characters.
std::uint32_t keysymForChar(char32_t c);

// X pointer buttons: 1 left, 2 middle, 3 right, 8 back, 9 forward; nullopt for other numbers.
std::optional<unsigned> button(int domButton);

struct Point {
  int x = 0;
  int y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// The root-window pixel for a point given as fractions of monitor `mon` on a root window of
// rootW x rootH: the pixel that the Windows absolute position (with the root window as the
// virtual screen) lands on. nullopt when the monitor is empty or the root is below 2 pixels.
std::optional<Point> pointerPixel(const ScreenRect& mon, double x, double y, int rootW, int rootH);

// Turns the Windows wheel deltas into button clicks: one click per 120 units; smaller deltas
// (high-resolution wheels, touchpads) add up until they make a whole click. A change of
// direction drops what was left over.
class WheelClicks {
 public:
  struct Clicks {
    unsigned button = 0;  // 4 up, 5 down, 6 left, 7 right
    int count = 0;
  };
  // The clicks for one wheel event: vertical first, then horizontal. At most kMaxClicks a
  // direction, so that an absurd delta from the network cannot hold the desktop thread.
  std::vector<Clicks> add(double dx, double dy);
  static constexpr int kMaxClicks = 100;

 private:
  static int take(std::int32_t delta, std::int32_t& acc);
  std::int32_t accV_ = 0;
  std::int32_t accH_ = 0;
};

}  // namespace xk

}  // namespace platform
