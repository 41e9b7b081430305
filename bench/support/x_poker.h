// A client of our own that changes one pixel of the X screen, so that every grab sees damage.
// Include it last: the X11 headers define macros (Status, None) that clash with ours.
#pragma once

#include <X11/Xlib.h>

namespace benchsupport {

struct poker {
  Display* d = XOpenDisplay(nullptr);
  GC gc = d ? XCreateGC(d, DefaultRootWindow(d), 0, nullptr) : nullptr;
  unsigned long n = 0;  // pixels drawn so far
  poker() = default;
  poker(const poker&) = delete;
  poker& operator=(const poker&) = delete;
  ~poker() {
    if (d) {
      XFreeGC(d, gc);
      XCloseDisplay(d);
    }
  }
  // Draws the next colour at (x, y).
  void poke(int x, int y) {
    XSetForeground(d, gc, ++n & 0xffffff);
    XDrawPoint(d, DefaultRootWindow(d), gc, x, y);
    XSync(d, False);
  }
};

}  // namespace benchsupport
