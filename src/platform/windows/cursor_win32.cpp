// The pointer on Windows: GetCursorInfo gives the hot spot, whether the cursor shows and its
// handle (a new handle is a new picture); GetIconInfo and GetDIBits give the picture. Colour
// cursors come with alpha (or, without any, with the AND mask as their transparency);
// monochrome ones as AND and XOR masks stacked in one bitmap of twice the height.
#include <windows.h>

#include <cstring>

#include "platform/cursor.h"
#include "platform/windows/cursor_win32.h"
#include "platform/windows/syserr_text.h"

namespace platform {
namespace {

// The bitmap's rows top to bottom as 32-bit blue, green, red, alpha.
bool readBits(HDC dc, HBITMAP bmp, int width, int height, std::vector<std::uint8_t>& out) {
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = width;
  bi.bmiHeader.biHeight = -height;  // top-down
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  out.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
  return GetDIBits(dc, bmp, 0, static_cast<UINT>(height), out.data(), &bi, DIB_RGB_COLORS) ==
         height;
}

}  // namespace

util::Result<CursorImage> cursorPicture(HCURSOR cursor) {
  if (!cursor) {
    CursorImage none;  // no cursor: nothing to draw
    none.width = none.height = 1;
    none.rgba.assign(4, 0);
    return none;
  }
  ICONINFO ii{};
  if (!GetIconInfo(cursor, &ii)) return util::fail(winErrorText(GetLastError()));
  struct bitmaps {
    ICONINFO& ii;
    ~bitmaps() {
      if (ii.hbmMask) DeleteObject(ii.hbmMask);
      if (ii.hbmColor) DeleteObject(ii.hbmColor);
    }
  } owned{ii};
  BITMAP bm{};
  if (!GetObjectW(ii.hbmColor ? ii.hbmColor : ii.hbmMask, sizeof bm, &bm))
    return util::fail("the cursor bitmap cannot be read");
  const int w = bm.bmWidth;
  const int h = ii.hbmColor ? bm.bmHeight : bm.bmHeight / 2;
  if (w <= 0 || h <= 0) return util::fail("the cursor bitmap is empty");

  HDC dc = GetDC(nullptr);
  if (!dc) return util::fail("the screen cannot be read");
  struct screenDC {
    HDC dc;
    ~screenDC() { ReleaseDC(nullptr, dc); }
  } ownedDC{dc};

  CursorImage img;
  img.width = w;
  img.height = h;
  img.hotX = static_cast<int>(ii.xHotspot);
  img.hotY = static_cast<int>(ii.yHotspot);
  const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  std::vector<std::uint8_t> mask;
  if (ii.hbmColor) {
    std::vector<std::uint8_t> color;
    if (!readBits(dc, ii.hbmColor, w, h, color))
      return util::fail("the cursor bitmap cannot be read");
    img.rgba.resize(n * 4);
    bool anyAlpha = false;
    for (std::size_t i = 0; i < n; ++i) {
      img.rgba[i * 4 + 0] = color[i * 4 + 2];
      img.rgba[i * 4 + 1] = color[i * 4 + 1];
      img.rgba[i * 4 + 2] = color[i * 4 + 0];
      img.rgba[i * 4 + 3] = color[i * 4 + 3];
      anyAlpha = anyAlpha || color[i * 4 + 3] != 0;
    }
    // Without alpha the AND mask says which pixels are transparent.
    if (!anyAlpha) {
      const bool haveMask = ii.hbmMask && readBits(dc, ii.hbmMask, w, h, mask);
      for (std::size_t i = 0; i < n; ++i)
        img.rgba[i * 4 + 3] = haveMask && mask[i * 4] != 0 ? 0 : 255;
    }
    return img;
  }
  if (!readBits(dc, ii.hbmMask, w, h * 2, mask))
    return util::fail("the cursor bitmap cannot be read");
  std::vector<std::uint8_t> andBits(n), xorBits(n);
  for (std::size_t i = 0; i < n; ++i) {
    andBits[i] = mask[i * 4];
    xorBits[i] = mask[(n + i) * 4];
  }
  img.rgba = monochromeCursorRGBA(andBits, xorBits, w, h);
  return img;
}

namespace {

class Win32Cursor final : public CursorReader {
 public:
  util::Result<CursorState> state() override {
    CURSORINFO ci{};
    ci.cbSize = sizeof ci;
    if (!GetCursorInfo(&ci)) return util::fail(winErrorText(GetLastError()));
    cursor_ = ci.hCursor;
    CursorState st;
    st.visible = (ci.flags & CURSOR_SHOWING) != 0 && ci.hCursor != nullptr;
    st.x = ci.ptScreenPos.x;
    st.y = ci.ptScreenPos.y;
    st.shape = reinterpret_cast<std::uintptr_t>(ci.hCursor);
    return st;
  }

  util::Result<CursorImage> image() override { return cursorPicture(cursor_); }

 private:
  HCURSOR cursor_ = nullptr;
};

}  // namespace

util::Result<CursorReaderPtr> openCursorReader() {
  return CursorReaderPtr(std::make_unique<Win32Cursor>());
}

}  // namespace platform
