// The standard screen-grab facility: the list of active displays and a copy of any rectangle of
// the virtual screen. On Windows the displays are the display monitors in the order
// EnumDisplayMonitors gives them, and the copy is a GDI BitBlt into a DIB section, handed out
// in red-green-blue-alpha order. On X11 the displays are the RandR monitors of the root window
// (or one monitor covering the root window when RandR lists none), and the copy goes through a
// shared memory segment (XGetImage when shared memory is not available).
//
// Every function here touches the desktop: call it only inside a runOnDesktop job.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/result.h"

namespace platform {

// left, top inclusive; right, bottom exclusive; virtual-screen (X11: root-window) pixels.
struct ScreenRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

// The active displays in the order the system enumerates them; empty when there is no display.
std::vector<ScreenRect> screenMonitors();

// What a grab produced: the image's bounds (the requested rectangle clipped to the screen) and
// the byte order of its pixels (true: blue, green, red, x; false: red, green, blue, x).
struct GrabbedImage {
  ScreenRect bounds;
  bool bgra = true;
};

// Copies rectangle `r` of the screen into `dst`, rows `stride` bytes apart, 4 bytes per pixel
// (X11: in the server's own byte order, no swizzle; Windows: red, green, blue, alpha 255). The part
// of `r` outside the screen is left out: the image is then smaller than `r`. Fails when the buffer
// is too small for the image, the rectangle lies off the screen, or the display cannot be read.
util::Result<GrabbedImage> grabScreen(const ScreenRect& r, std::uint8_t* dst, int stride,
                                      std::size_t len);

}  // namespace platform
