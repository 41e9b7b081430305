// The standard screen copy on Windows: the display monitors as the system enumerates them, and
// a GDI copy of a rectangle of the virtual screen (BitBlt from the screen into a top-down
// 32-bit DIB section), handed out in red-green-blue-alpha order with an opaque alpha.
//
// Everything here runs on the desktop thread, which also keeps the DIB section between grabs.
#include "platform/screen.h"

#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/windows/syserr_text.h"

namespace platform {
namespace {

BOOL CALLBACK addMonitor(HMONITOR, HDC, LPRECT r, LPARAM user) {
  auto* out = reinterpret_cast<std::vector<ScreenRect>*>(user);
  out->push_back(ScreenRect{r->left, r->top, r->right, r->bottom});
  return TRUE;
}

ScreenRect virtualScreen() {
  int x = GetSystemMetrics(SM_XVIRTUALSCREEN), y = GetSystemMetrics(SM_YVIRTUALSCREEN);
  return ScreenRect{x, y, x + GetSystemMetrics(SM_CXVIRTUALSCREEN),
                    y + GetSystemMetrics(SM_CYVIRTUALSCREEN)};
}

// A memory DC with a DIB section selected into it, reused while the size stays the same.
struct DibTarget {
  HDC dc = nullptr;
  HBITMAP bmp = nullptr;
  HGDIOBJ old = nullptr;
  void* bits = nullptr;
  int w = 0, h = 0;

  void drop() {
    if (dc) {
      SelectObject(dc, old);
      DeleteDC(dc);
    }
    if (bmp) DeleteObject(bmp);
    *this = DibTarget{};
  }

  util::Status ensure(HDC screen, int width, int height) {
    if (dc && w == width && h == height) return util::ok();
    drop();
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = width;
    bi.bmiHeader.biHeight = -height;  // top-down rows
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    bmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!bmp || !bits) {
      DWORD e = GetLastError();
      drop();
      return util::fail("CreateDIBSection: " + winErrorText(e));
    }
    dc = CreateCompatibleDC(screen);
    if (!dc) {
      DWORD e = GetLastError();
      drop();
      return util::fail("CreateCompatibleDC: " + winErrorText(e));
    }
    old = SelectObject(dc, bmp);
    w = width;
    h = height;
    return util::ok();
  }
};

DibTarget& target() {
  static DibTarget t;
  return t;
}

}  // namespace

std::vector<ScreenRect> screenMonitors() {
  std::vector<ScreenRect> out;
  EnumDisplayMonitors(nullptr, nullptr, addMonitor, reinterpret_cast<LPARAM>(&out));
  return out;
}

util::Result<GrabbedImage> grabScreen(const ScreenRect& r, std::uint8_t* dst, int stride,
                                      std::size_t len) {
  ScreenRect vs = virtualScreen();
  ScreenRect b{std::max(r.left, vs.left), std::max(r.top, vs.top), std::min(r.right, vs.right),
               std::min(r.bottom, vs.bottom)};
  const int w = b.width(), h = b.height();
  if (w <= 0 || h <= 0) return util::fail("rectangle outside the screen");
  if (stride < 4 * w || len < static_cast<std::size_t>(stride) * (h - 1) + 4u * w)
    return util::fail("capture buffer too small");

  HDC screen = GetDC(nullptr);
  if (!screen) return util::fail("GetDC failed");
  DibTarget& t = target();
  if (auto st = t.ensure(screen, w, h); !st) {
    ReleaseDC(nullptr, screen);
    return util::fail(st.error());
  }
  BOOL ok = BitBlt(t.dc, 0, 0, w, h, screen, b.left, b.top, SRCCOPY);
  DWORD err = ok ? 0 : GetLastError();
  ReleaseDC(nullptr, screen);
  if (!ok) return util::fail("BitBlt: " + winErrorText(err));
  GdiFlush();

  // Blue-green-red-x rows of the DIB become red-green-blue-alpha rows of the caller's buffer.
  const auto* src = static_cast<const std::uint8_t*>(t.bits);
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* s = src + static_cast<std::size_t>(y) * w * 4;
    std::uint8_t* d = dst + static_cast<std::size_t>(y) * stride;
    for (int x = 0; x < w; ++x, s += 4, d += 4) {
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
      d[3] = 255;
    }
  }
  return GrabbedImage{b, false};
}

}  // namespace platform
