// Standard screen copy on X11: RandR monitors, XShmGetImage into a private segment kept for the
// desktop thread's connection (XGetImage when the server offers no shared memory).
#include "platform/screen.h"  // before Xlib, whose Status macro would clash

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/linux/x11.h"

namespace platform {
namespace {

// The shared segment of the desktop thread's connection; touched only on the desktop thread.
struct ShmGrab {
  Display* d = nullptr;  // connection the segment is attached to
  bool usable = false;   // false: the server has no MIT-SHM or attaching failed
  XShmSegmentInfo seg{};
  std::size_t bytes = 0;

  void drop() {
    if (seg.shmaddr) {
      if (d && !x11::broken(d)) {
        XShmDetach(d, &seg);
        XSync(d, False);
      }
      shmdt(seg.shmaddr);
    }
    seg = XShmSegmentInfo{};
    bytes = 0;
  }

  // Makes sure a segment of at least `need` bytes is attached to `dpy`.
  bool ensure(Display* dpy, std::size_t need) {
    if (d != dpy) {
      // A new connection (the old one broke): the old attachment died with it.
      if (seg.shmaddr) shmdt(seg.shmaddr);
      seg = XShmSegmentInfo{};
      bytes = 0;
      d = dpy;
      usable = XShmQueryExtension(dpy);
    }
    if (!usable) return false;
    if (bytes >= need) return true;
    drop();
    int id = shmget(IPC_PRIVATE, need, IPC_CREAT | 0600);
    if (id < 0) return usable = false;
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return usable = false;
    }
    seg.shmid = id;
    seg.shmaddr = static_cast<char*>(addr);
    seg.readOnly = False;
    int err = 0;
    {
      x11::ErrorTrap trap(dpy);
      int ok = XShmAttach(dpy, &seg);
      err = trap.sync();
      if (!ok) err = err ? err : -1;
    }
    // Marked for removal at once: the segment goes away with the last detach, even on a crash.
    shmctl(id, IPC_RMID, nullptr);
    if (err != 0) {
      shmdt(seg.shmaddr);
      seg = XShmSegmentInfo{};
      return usable = false;
    }
    bytes = need;
    return true;
  }
};

ShmGrab& shmGrab() {
  static ShmGrab g;
  return g;
}

ScreenRect rootRect(Display* d) {
  Screen* s = DefaultScreenOfDisplay(d);
  return ScreenRect{0, 0, WidthOfScreen(s), HeightOfScreen(s)};
}

ScreenRect intersect(const ScreenRect& a, const ScreenRect& b) {
  ScreenRect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
               std::min(a.bottom, b.bottom)};
  if (r.right < r.left) r.right = r.left;
  if (r.bottom < r.top) r.bottom = r.top;
  return r;
}

int lowBit(unsigned long m) {
  int n = 0;
  while (m && !(m & 1)) {
    m >>= 1;
    ++n;
  }
  return n;
}

// Copies the image's rows out. The common layouts (32 bits per pixel, 8-bit channels in
// blue-green-red or red-green-blue byte order) are copied as they are; anything else is
// converted pixel by pixel into blue-green-red-x.
bool copyOut(XImage* img, int w, int h, std::uint8_t* dst, int stride, bool* bgra) {
  const bool lsb = img->byte_order == LSBFirst;
  if (img->bits_per_pixel == 32 && lsb && img->red_mask == 0xff0000 && img->green_mask == 0xff00 &&
      img->blue_mask == 0xff) {
    *bgra = true;
  } else if (img->bits_per_pixel == 32 && lsb && img->red_mask == 0xff &&
             img->green_mask == 0xff00 && img->blue_mask == 0xff0000) {
    *bgra = false;
  } else {
    if (img->red_mask == 0 || img->green_mask == 0 || img->blue_mask == 0) return false;
    *bgra = true;
    auto chan = [](unsigned long px, unsigned long mask) {
      unsigned long v = (px & mask) >> lowBit(mask);
      unsigned long max = mask >> lowBit(mask);
      return static_cast<std::uint8_t>(max ? v * 255 / max : 0);
    };
    for (int y = 0; y < h; ++y) {
      std::uint8_t* o = dst + static_cast<std::size_t>(y) * stride;
      for (int x = 0; x < w; ++x) {
        unsigned long px = XGetPixel(img, x, y);
        o[4 * x] = chan(px, img->blue_mask);
        o[4 * x + 1] = chan(px, img->green_mask);
        o[4 * x + 2] = chan(px, img->red_mask);
        o[4 * x + 3] = 0;
      }
    }
    return true;
  }
  const std::size_t row = static_cast<std::size_t>(w) * 4;
  const auto* src = reinterpret_cast<const std::uint8_t*>(img->data);
  if (img->bytes_per_line == stride) {
    std::memcpy(dst, src, static_cast<std::size_t>(stride) * (h - 1) + row);
  } else {
    for (int y = 0; y < h; ++y)
      std::memcpy(dst + static_cast<std::size_t>(y) * stride,
                  src + static_cast<std::size_t>(y) * img->bytes_per_line, row);
  }
  return true;
}

}  // namespace

std::vector<ScreenRect> screenMonitors() {
  std::vector<ScreenRect> out;
  Display* d = x11::desktopDisplay();
  if (!d || x11::broken(d)) return out;
  Window root = DefaultRootWindow(d);
  int evBase = 0, errBase = 0;
  if (XRRQueryExtension(d, &evBase, &errBase)) {
    int major = 0, minor = 0;
    XRRQueryVersion(d, &major, &minor);
    if (major > 1 || (major == 1 && minor >= 5)) {
      int n = 0;
      x11::ErrorTrap trap(d);
      XRRMonitorInfo* mons = XRRGetMonitors(d, root, True, &n);
      trap.sync();
      for (int i = 0; mons && i < n; ++i) {
        if (mons[i].width <= 0 || mons[i].height <= 0) continue;
        out.push_back(ScreenRect{mons[i].x, mons[i].y, mons[i].x + mons[i].width,
                                 mons[i].y + mons[i].height});
      }
      if (mons) XRRFreeMonitors(mons);
    }
  }
  if (out.empty()) out.push_back(rootRect(d));
  return out;
}

util::Result<GrabbedImage> grabScreen(const ScreenRect& r, std::uint8_t* dst, int stride,
                                      std::size_t len) {
  Display* d = x11::desktopDisplay();
  if (!d || x11::broken(d)) return util::fail("no X display");
  ScreenRect b = intersect(r, rootRect(d));
  const int w = b.width(), h = b.height();
  if (w <= 0 || h <= 0) return util::fail("rectangle outside the screen");
  if (stride < 4 * w || len < static_cast<std::size_t>(stride) * (h - 1) + 4u * w)
    return util::fail("capture buffer too small");

  Window root = DefaultRootWindow(d);
  Screen* scr = DefaultScreenOfDisplay(d);
  GrabbedImage out{b, true};
  ShmGrab& g = shmGrab();
  const std::size_t need = static_cast<std::size_t>(w) * h * 4;
  if (DefaultDepthOfScreen(scr) >= 24 && g.ensure(d, need)) {
    XImage* img = XShmCreateImage(d, DefaultVisualOfScreen(scr), DefaultDepthOfScreen(scr), ZPixmap,
                                  g.seg.shmaddr, &g.seg, w, h);
    if (img) {
      x11::ErrorTrap trap(d);
      int ok = XShmGetImage(d, root, img, b.left, b.top, AllPlanes);
      int err = trap.sync();
      bool copied = ok && err == 0 && copyOut(img, w, h, dst, stride, &out.bgra);
      img->data = nullptr;  // the segment's memory is not Xlib's to free
      XDestroyImage(img);
      if (copied) return out;
      if (err != 0) return util::fail("XShmGetImage: " + trap.text());
      if (!ok) return util::fail("XShmGetImage failed");
      return util::fail("unsupported pixel format");
    }
  }
  x11::ErrorTrap trap(d);
  XImage* img = XGetImage(d, root, b.left, b.top, static_cast<unsigned>(w),
                          static_cast<unsigned>(h), AllPlanes, ZPixmap);
  int err = trap.sync();
  if (!img) return util::fail(err ? "XGetImage: " + trap.text() : std::string("XGetImage failed"));
  bool copied = copyOut(img, w, h, dst, stride, &out.bgra);
  XDestroyImage(img);
  if (!copied) return util::fail("unsupported pixel format");
  return out;
}

}  // namespace platform
