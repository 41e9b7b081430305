// The pointer on X11: XFixes tells when the cursor picture changes and hands it out; the
// pointer query gives the hot spot. The reader keeps a connection of its own, so that the
// change notifications never meet another part's event handling.
#include "platform/cursor.h"
#include "platform/linux/x11.h"

// After our headers: Xlib defines Status as a macro.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace platform {
namespace {

class XFixesCursor final : public CursorReader {
 public:
  ~XFixesCursor() override { drop(); }

  util::Result<CursorState> state() override {
    if (auto s = connect(); !s) return util::fail(s.error());
    XEvent ev;
    while (XPending(d_) > 0) {
      XNextEvent(d_, &ev);
      if (ev.type == eventBase_ + XFixesCursorNotify) ++shape_;
    }
    Window root = DefaultRootWindow(d_), rootRet = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    const Bool onScreen = XQueryPointer(d_, root, &rootRet, &child, &rx, &ry, &wx, &wy, &mask);
    if (x11::broken(d_)) {
      drop();
      return util::fail("the X display connection was lost");
    }
    CursorState st;
    st.visible = onScreen == True;
    st.x = rx;
    st.y = ry;
    st.shape = shape_;
    return st;
  }

  util::Result<CursorImage> image() override {
    if (auto s = connect(); !s) return util::fail(s.error());
    XFixesCursorImage* ci = XFixesGetCursorImage(d_);
    if (!ci) {
      if (x11::broken(d_)) drop();
      return util::fail("the cursor image cannot be read");
    }
    CursorImage img;
    img.width = ci->width;
    img.height = ci->height;
    img.hotX = ci->xhot;
    img.hotY = ci->yhot;
    const std::size_t n = static_cast<std::size_t>(ci->width) * ci->height;
    img.rgba.resize(n * 4);
    for (std::size_t i = 0; i < n; ++i) {
      // One premultiplied ARGB value in each unsigned long (64 bits wide on LP64).
      const auto v = static_cast<std::uint32_t>(ci->pixels[i]);
      img.rgba[i * 4 + 0] = static_cast<std::uint8_t>(v >> 16);
      img.rgba[i * 4 + 1] = static_cast<std::uint8_t>(v >> 8);
      img.rgba[i * 4 + 2] = static_cast<std::uint8_t>(v);
      img.rgba[i * 4 + 3] = static_cast<std::uint8_t>(v >> 24);
    }
    XFree(ci);
    unpremultiplyRGBA(img.rgba);
    return img;
  }

 private:
  util::Result<void> connect() {
    if (d_) return util::ok();
    d_ = x11::openDisplay();
    if (!d_) return util::fail("no X display");
    int err = 0;
    if (!XFixesQueryExtension(d_, &eventBase_, &err)) {
      drop();
      return util::fail("the X server has no XFixes extension");
    }
    XFixesSelectCursorInput(d_, DefaultRootWindow(d_), XFixesDisplayCursorNotifyMask);
    ++shape_;  // a new connection may have missed changes
    return util::ok();
  }

  void drop() {
    if (d_) XCloseDisplay(d_);
    d_ = nullptr;
  }

  Display* d_ = nullptr;
  int eventBase_ = 0;
  std::uint64_t shape_ = 0;
};

}  // namespace

util::Result<CursorReaderPtr> openCursorReader() {
  auto r = std::make_unique<XFixesCursor>();
  if (auto s = r->state(); !s) return util::fail(s.error());
  return CursorReaderPtr(std::move(r));
}

}  // namespace platform
