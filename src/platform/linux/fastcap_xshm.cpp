// Fast capture on X11. Each capturer has a connection of its own: it carries the XDamage watch
// on the root window (so damage events of one capturer never reach another, or the desktop
// thread's input work) and the shared memory segment the rectangle is read into.
//
// Waiting for a change is split from reading it: fastcapWait only polls the connection's socket
// and runs on the caller's task, while the X requests (draining events, fetching the damaged
// region, XShmGetImage) run as short desktop jobs. A still screen therefore costs the desktop
// thread nothing for the whole wait, and input injection interleaves freely.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "platform/fastcap.h"
#include "platform/linux/x11.h"

namespace platform {

struct FastCap {
  Display* d = nullptr;
  int fd = -1;
  Window root = 0;
  int damageEvent = 0;
  Damage damage = 0;
  XserverRegion region = 0;
  XShmSegmentInfo seg{};
  std::size_t segBytes = 0;
  bool attached = false;
  XImage* img = nullptr;
  Visual* visual = nullptr;
  unsigned depth = 0;
  int left = 0, top = 0;  // the rectangle as it lies on the screen (clipped to the root window)
  int width = 0, height = 0;
  int rootW = 0, rootH = 0;
  bool pending = false;       // a damage event arrived and was not yet looked at
  bool reconfigured = false;  // the root window changed size: the record must be opened anew
  int delivered = 0;
  // The segment holds the rectangle as the last fastcapGrab read it (fastcapGrabDamage packs
  // its parts there instead).
  bool segmentIsPicture = false;
};

namespace {

void setErr(char* err, int errLen, const char* step, unsigned long code) {
  if (!err || errLen <= 0) return;
  std::snprintf(err, static_cast<std::size_t>(errLen), "%s (0x%08lx)", step, code);
}

void freeRecord(FastCap* c) {
  if (!c) return;
  const bool alive = c->d && !x11::broken(c->d);
  if (c->img) {
    c->img->data = nullptr;
    XDestroyImage(c->img);
  }
  if (alive) {
    x11::ErrorTrap trap(c->d);
    if (c->damage) XDamageDestroy(c->d, c->damage);
    if (c->region) XFixesDestroyRegion(c->d, c->region);
    if (c->attached) XShmDetach(c->d, &c->seg);
    trap.sync();
  }
  if (c->seg.shmaddr) shmdt(c->seg.shmaddr);
  // A broken connection is left open: closing it would touch the dead socket again.
  if (alive) XCloseDisplay(c->d);
  delete c;
}

// Reads every queued event; afterwards Xlib's queue is empty, so the socket alone tells
// fastcapWait whether something new came in.
void drain(FastCap* c) {
  while (!x11::broken(c->d) && XPending(c->d) > 0) {
    XEvent ev;
    XNextEvent(c->d, &ev);
    if (ev.type == c->damageEvent + XDamageNotify) {
      c->pending = true;
    } else if (ev.type == ConfigureNotify && ev.xconfigure.window == c->root) {
      if (ev.xconfigure.width != c->rootW || ev.xconfigure.height != c->rootH)
        c->reconfigured = true;
    }
  }
}

struct part {
  int l, t, r, b;  // image coordinates
};

// At most this many images are read per grab (one round trip each); more damaged bands are read
// as their bounding box. Reading undamaged pixels again is harmless: they equal the picture's.
constexpr std::size_t maxReads = 16;

// The damage gathered since the last look, clipped to the rectangle, in image coordinates, one
// part per band of the region (a band's rectangles share their rows); clears the damage.
std::vector<part> takeDamageParts(FastCap* c) {
  std::vector<part> out;
  XDamageSubtract(c->d, c->damage, None, c->region);
  int n = 0;
  XRectangle* rs = XFixesFetchRegion(c->d, c->region, &n);
  for (int i = 0; rs && i < n; ++i) {
    part p{std::max<int>(rs[i].x - c->left, 0), std::max<int>(rs[i].y - c->top, 0),
           std::min<int>(rs[i].x + rs[i].width - c->left, c->width),
           std::min<int>(rs[i].y + rs[i].height - c->top, c->height)};
    if (p.l >= p.r || p.t >= p.b) continue;
    if (!out.empty() && out.back().t == p.t && out.back().b == p.b) {
      out.back().l = std::min(out.back().l, p.l);
      out.back().r = std::max(out.back().r, p.r);
    } else {
      out.push_back(p);
    }
  }
  if (rs) XFree(rs);
  return out;
}

part bounds(const std::vector<part>& ps) {
  part u = ps.front();
  for (const part& p : ps)
    u = {std::min(u.l, p.l), std::min(u.t, p.t), std::max(u.r, p.r), std::max(u.b, p.b)};
  return u;
}

// A run of rows of the rectangle, [t, b).
struct rows {
  int t, b;
};

// The rows that the damage gathered since the last look touches inside the rectangle, merged
// where they meet or overlap, top to bottom; clears the damage. Empty when nothing inside
// changed. More than maxReads runs are read as the rows from the first to the last.
std::vector<rows> takeDamageRows(FastCap* c) {
  std::vector<part> parts = takeDamageParts(c);
  std::sort(parts.begin(), parts.end(), [](const part& x, const part& y) { return x.t < y.t; });
  std::vector<rows> merged;
  for (const part& x : parts) {
    if (!merged.empty() && x.t <= merged.back().b)
      merged.back().b = std::max(merged.back().b, x.b);
    else
      merged.push_back(rows{x.t, x.b});
  }
  if (merged.size() > maxReads) merged = {rows{merged.front().t, merged.back().b}};
  return merged;
}

}  // namespace

FastCap* fastcapOpen(int left, int top, int right, int bottom, char* err, int errLen) {
  Display* d = x11::openDisplay();
  if (!d) {
    setErr(err, errLen, "XOpenDisplay", 0);
    return nullptr;
  }
  auto* c = new (std::nothrow) FastCap{};
  if (!c) {
    XCloseDisplay(d);
    setErr(err, errLen, "allocation", 0);
    return nullptr;
  }
  c->d = d;
  c->fd = ConnectionNumber(d);
  c->root = DefaultRootWindow(d);
  Screen* scr = DefaultScreenOfDisplay(d);
  c->rootW = WidthOfScreen(scr);
  c->rootH = HeightOfScreen(scr);

  int evBase = 0, errBase = 0, major = 0, minor = 0;
  if (!XDamageQueryExtension(d, &c->damageEvent, &errBase) ||
      !XDamageQueryVersion(d, &major, &minor)) {
    setErr(err, errLen, "XDamageQueryExtension", 0);
    freeRecord(c);
    return nullptr;
  }
  if (!XFixesQueryExtension(d, &evBase, &errBase) || !XFixesQueryVersion(d, &major, &minor) ||
      major < 2) {
    setErr(err, errLen, "XFixesQueryExtension", 0);
    freeRecord(c);
    return nullptr;
  }
  if (!XShmQueryExtension(d)) {
    setErr(err, errLen, "XShmQueryExtension", 0);
    freeRecord(c);
    return nullptr;
  }

  c->left = std::max(left, 0);
  c->top = std::max(top, 0);
  c->width = std::min(right, c->rootW) - c->left;
  c->height = std::min(bottom, c->rootH) - c->top;
  if (c->width <= 0 || c->height <= 0) {
    setErr(err, errLen, "monitor rectangle is off the screen", 0);
    freeRecord(c);
    return nullptr;
  }

  c->visual = DefaultVisualOfScreen(scr);
  c->depth = static_cast<unsigned>(DefaultDepthOfScreen(scr));
  c->img = XShmCreateImage(d, c->visual, c->depth, ZPixmap, nullptr, &c->seg,
                           static_cast<unsigned>(c->width), static_cast<unsigned>(c->height));
  if (!c->img) {
    setErr(err, errLen, "XShmCreateImage", 0);
    freeRecord(c);
    return nullptr;
  }
  // Frames are promised in blue-green-red-x order; other layouts are left to the standard copy.
  if (c->img->bits_per_pixel != 32 || c->img->byte_order != LSBFirst ||
      c->img->red_mask != 0xff0000 || c->img->green_mask != 0xff00 || c->img->blue_mask != 0xff) {
    setErr(err, errLen, "unsupported pixel format",
           static_cast<unsigned long>(c->img->bits_per_pixel));
    freeRecord(c);
    return nullptr;
  }
  const std::size_t bytes = static_cast<std::size_t>(c->img->bytes_per_line) * c->height;
  int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) {
    setErr(err, errLen, "shmget", static_cast<unsigned long>(errno));
    freeRecord(c);
    return nullptr;
  }
  void* addr = shmat(id, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    setErr(err, errLen, "shmat", static_cast<unsigned long>(errno));
    freeRecord(c);
    return nullptr;
  }
  c->seg.shmid = id;
  c->segBytes = bytes;
  c->seg.shmaddr = static_cast<char*>(addr);
  c->seg.readOnly = False;
  c->img->data = c->seg.shmaddr;

  x11::ErrorTrap trap(d);
  c->attached = XShmAttach(d, &c->seg);
  int code = trap.sync();
  shmctl(id, IPC_RMID, nullptr);  // gone with the last detach, even if the process dies
  if (!c->attached || code != 0) {
    c->attached = false;
    setErr(err, errLen, "XShmAttach", static_cast<unsigned long>(code));
    freeRecord(c);
    return nullptr;
  }
  XSelectInput(d, c->root, StructureNotifyMask);
  c->damage = XDamageCreate(d, c->root, XDamageReportNonEmpty);
  c->region = XFixesCreateRegion(d, nullptr, 0);
  code = trap.sync();
  if (code != 0 || !c->damage || !c->region) {
    setErr(err, errLen, "XDamageCreate", static_cast<unsigned long>(code));
    freeRecord(c);
    return nullptr;
  }
  drain(c);
  return c;
}

void fastcapSize(const FastCap* c, int* w, int* h) {
  *w = c ? c->width : 0;
  *h = c ? c->height : 0;
}

int fastcapGrab(FastCap* c, std::uint8_t* dst, int stride, int len) {
  if (!c) return fastcapFailed;
  if (x11::broken(c->d)) return fastcapLost;
  drain(c);
  if (x11::broken(c->d) || c->reconfigured) return fastcapLost;
  if (c->delivered && !c->pending) return fastcapNothing;

  x11::ErrorTrap trap(c->d);
  // The rows to read again: all of them the first time, else the damaged ones.
  std::vector<rows> bands;
  if (!c->delivered || !c->segmentIsPicture) {
    if (c->pending) XDamageSubtract(c->d, c->damage, None, None);
    bands.push_back(rows{0, c->height});
  } else {
    bands = takeDamageRows(c);
  }
  c->pending = false;
  if (bands.empty()) {
    trap.sync();
    drain(c);
    return x11::broken(c->d) ? fastcapLost : fastcapNothing;
  }
  const int row = 4 * c->width;
  if (row > stride || static_cast<long long>(len) < static_cast<long long>(c->height) * stride)
    return fastcapFailed;
  // Each band is read in place: the segment keeps the whole rectangle, so a small change costs
  // the server a few rows instead of the whole picture.
  bool ok = true;
  c->segmentIsPicture = false;
  for (const rows& b : bands) {
    if (b.t == 0 && b.b == c->height) {
      ok = XShmGetImage(c->d, c->root, c->img, c->left, c->top, AllPlanes);
    } else {
      XImage* im = XShmCreateImage(
          c->d, c->visual, c->depth, ZPixmap,
          c->seg.shmaddr +
              static_cast<std::size_t>(b.t) * static_cast<std::size_t>(c->img->bytes_per_line),
          &c->seg, static_cast<unsigned>(c->width), static_cast<unsigned>(b.b - b.t));
      ok = im && im->bytes_per_line == c->img->bytes_per_line &&
           XShmGetImage(c->d, c->root, im, c->left, c->top + b.t, AllPlanes);
      if (im) {
        im->data = nullptr;
        XDestroyImage(im);
      }
    }
    if (!ok) break;
  }
  int code = trap.sync();
  if (x11::broken(c->d)) return fastcapLost;
  if (!ok || code != 0) {
    // BadMatch: the rectangle no longer fits the root window (a mode change in flight).
    return code == BadMatch ? fastcapLost : fastcapFailed;
  }
  c->segmentIsPicture = true;
  const auto* src = reinterpret_cast<const std::uint8_t*>(c->seg.shmaddr);
  for (int y = 0; y < c->height; ++y)
    std::memcpy(dst + static_cast<std::size_t>(y) * stride,
                src + static_cast<std::size_t>(y) * c->img->bytes_per_line,
                static_cast<std::size_t>(row));
  c->delivered = 1;
  drain(c);
  return fastcapCopied;
}

int fastcapGrabDamage(FastCap* c, std::uint8_t* dst, int stride, int len, int* rects, int maxRects,
                      int* count) {
  if (count) *count = 0;
  if (!c) return fastcapFailed;
  if (x11::broken(c->d)) return fastcapLost;
  drain(c);
  if (x11::broken(c->d) || c->reconfigured) return fastcapLost;
  if (c->delivered && !c->pending) return fastcapNothing;
  if (4 * c->width > stride ||
      static_cast<long long>(len) < static_cast<long long>(c->height) * stride)
    return fastcapFailed;

  x11::ErrorTrap trap(c->d);
  c->segmentIsPicture = false;  // the parts are packed into the segment below
  std::vector<part> parts;
  if (!c->delivered) {
    if (c->pending) XDamageSubtract(c->d, c->damage, None, None);
    parts.push_back(part{0, 0, c->width, c->height});
  } else {
    parts = takeDamageParts(c);
  }
  c->pending = false;
  if (parts.empty()) {
    trap.sync();
    drain(c);
    return x11::broken(c->d) ? fastcapLost : fastcapNothing;
  }
  std::vector<part> reads = parts;
  if (reads.size() > maxReads) reads.assign(1, bounds(parts));

  // Every read lands at its own offset of the segment: the parts do not overlap and lie inside
  // the rectangle, so together they fit.
  std::vector<std::size_t> at, pitch;  // each read's offset and row length in the segment
  std::size_t off = 0;
  bool ok = true;
  for (const part& p : reads) {
    XImage* im =
        XShmCreateImage(c->d, c->visual, c->depth, ZPixmap, c->seg.shmaddr + off, &c->seg,
                        static_cast<unsigned>(p.r - p.l), static_cast<unsigned>(p.b - p.t));
    if (!im) {
      ok = false;
      break;
    }
    const std::size_t bytes = static_cast<std::size_t>(im->bytes_per_line) * (p.b - p.t);
    ok = off + bytes <= c->segBytes &&
         XShmGetImage(c->d, c->root, im, c->left + p.l, c->top + p.t, AllPlanes);
    at.push_back(off);
    pitch.push_back(static_cast<std::size_t>(im->bytes_per_line));
    off += bytes;
    im->data = nullptr;
    XDestroyImage(im);
    if (!ok) break;
  }
  int code = trap.sync();
  if (x11::broken(c->d)) return fastcapLost;
  if (!ok || code != 0) return code == BadMatch ? fastcapLost : fastcapFailed;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    const part& p = reads[i];
    const std::size_t row = static_cast<std::size_t>(p.r - p.l) * 4;
    const auto* src = reinterpret_cast<const std::uint8_t*>(c->seg.shmaddr) + at[i];
    for (int y = p.t; y < p.b; ++y, src += pitch[i])
      std::memcpy(dst + static_cast<std::size_t>(y) * stride + 4u * p.l, src, row);
  }
  if (parts.size() > static_cast<std::size_t>(std::max(maxRects, 1)))
    parts.assign(1, bounds(parts));
  const int n = std::min(static_cast<int>(parts.size()), std::max(maxRects, 0));
  for (int i = 0; rects && i < n; ++i) {
    rects[4 * i] = parts[i].l;
    rects[4 * i + 1] = parts[i].t;
    rects[4 * i + 2] = parts[i].r;
    rects[4 * i + 3] = parts[i].b;
  }
  if (count) *count = n;
  c->delivered = 1;
  drain(c);
  return fastcapCopied;
}

int fastcapWait(const FastCap* c, int timeoutMs) {
  if (!c || c->fd < 0) return fastcapLost;
  // Read by the last grab's own drain, or never looked at: nothing to wait for. (The caller
  // runs its grabs as desktop jobs and waits for each, so these fields are not in flux here.)
  if (c->pending || !c->delivered) return 1;
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
    pollfd p{c->fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (n > 0) return (p.revents & POLLNVAL) ? fastcapLost : 1;
    if (n == 0) return 0;
    if (errno != EINTR) return fastcapLost;
  }
}

void fastcapClose(FastCap* c) { freeRecord(c); }

const fastcapLayer* damageCapture() {
  static const fastcapLayer layer{fastcapOpen, fastcapSize,  fastcapGrab,
                                  fastcapWait, fastcapClose, fastcapGrabDamage};
  return &layer;
}

}  // namespace platform
