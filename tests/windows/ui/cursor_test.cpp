// The pointer under Wine: where GetCursorInfo puts it, and the pictures of a monochrome cursor
// (AND and XOR masks) and of a colour cursor with alpha, read back through GetIconInfo and
// GetDIBits.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "platform/cursor.h"
#include "platform/desktop.h"
#include "platform/windows/cursor_win32.h"

namespace {

template <class T>
T onDesktop(const std::function<T()>& fn) {
  std::optional<T> out;
  platform::runOnDesktop([&] { out.emplace(fn()); });
  return std::move(*out);
}

const std::uint8_t* pixel(const platform::CursorImage& img, int x, int y) {
  return &img.rgba[(static_cast<std::size_t>(y) * img.width + x) * 4];
}

// A 32 x 32 monochrome cursor, hot spot (3, 5): clear but for a white block at (0..3, 0..3) and
// an inverting block at (10..11, 10..11).
HCURSOR monochrome() {
  std::vector<std::uint8_t> andMask(32 * 4, 0xFF), xorMask(32 * 4, 0x00);
  auto set = [](std::vector<std::uint8_t>& m, int x, int y, bool on) {
    std::uint8_t& b = m[static_cast<std::size_t>(y) * 4 + x / 8];
    const std::uint8_t bit = static_cast<std::uint8_t>(0x80 >> (x % 8));
    b = on ? (b | bit) : (b & ~bit);
  };
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      set(andMask, x, y, false);
      set(xorMask, x, y, true);
    }
  for (int y = 10; y < 12; ++y)
    for (int x = 10; x < 12; ++x) set(xorMask, x, y, true);
  return CreateCursor(GetModuleHandleW(nullptr), 3, 5, 32, 32, andMask.data(), xorMask.data());
}

// A 16 x 16 colour cursor, hot spot (1, 2): clear but for a half-transparent red pixel at (4, 6).
HCURSOR colour() {
  BITMAPV5HEADER bh{};
  bh.bV5Size = sizeof bh;
  bh.bV5Width = 16;
  bh.bV5Height = -16;
  bh.bV5Planes = 1;
  bh.bV5BitCount = 32;
  bh.bV5Compression = BI_BITFIELDS;
  bh.bV5RedMask = 0x00FF0000;
  bh.bV5GreenMask = 0x0000FF00;
  bh.bV5BlueMask = 0x000000FF;
  bh.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC dc = GetDC(nullptr);
  HBITMAP color =
      CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&bh), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, dc);
  if (!color) return nullptr;
  auto* px = static_cast<std::uint32_t*>(bits);
  for (int i = 0; i < 16 * 16; ++i) px[i] = 0;
  px[6 * 16 + 4] = 0x80FF0000;
  HBITMAP mask = CreateBitmap(16, 16, 1, 1, nullptr);
  ICONINFO ii{};
  ii.fIcon = FALSE;
  ii.xHotspot = 1;
  ii.yHotspot = 2;
  ii.hbmMask = mask;
  ii.hbmColor = color;
  HCURSOR c = CreateIconIndirect(&ii);
  DeleteObject(mask);
  DeleteObject(color);
  return c;
}

TEST(WinCursor, PositionAndThePicturesOfBothKindsOfCursor) {
  auto reader = onDesktop<util::Result<platform::CursorReaderPtr>>(platform::openCursorReader);
  ASSERT_TRUE(reader) << reader.error().text();
  platform::CursorReader& r = **reader;

  auto st = onDesktop<util::Result<platform::CursorState>>([&] {
    SetCursorPos(300, 200);
    return r.state();
  });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->x, 300);
  EXPECT_EQ(st->y, 200);

  // Wine's GetCursorInfo hands out the cursor of the Wine desktop's process, whose handle is
  // not valid in ours; the pictures are read from cursors of our own.
  HCURSOR mono = monochrome(), col = colour();
  ASSERT_TRUE(mono && col);
  auto mimg = platform::cursorPicture(mono);
  ASSERT_TRUE(mimg) << mimg.error().text();
  EXPECT_EQ(mimg->width, 32);
  EXPECT_EQ(mimg->height, 32);
  EXPECT_EQ(mimg->hotX, 3);
  EXPECT_EQ(mimg->hotY, 5);
  EXPECT_EQ(std::vector<std::uint8_t>(pixel(*mimg, 1, 1), pixel(*mimg, 1, 1) + 4),
            (std::vector<std::uint8_t>{255, 255, 255, 255}));
  EXPECT_EQ(pixel(*mimg, 20, 20)[3], 0);  // clear
  EXPECT_EQ(pixel(*mimg, 10, 10)[0], 0);  // inverting: black
  EXPECT_EQ(pixel(*mimg, 10, 10)[3], 255);
  EXPECT_EQ(pixel(*mimg, 9, 10)[0], 255);  // with a white outline
  EXPECT_EQ(pixel(*mimg, 9, 10)[3], 255);

  auto cimg = platform::cursorPicture(col);
  ASSERT_TRUE(cimg) << cimg.error().text();
  EXPECT_EQ(cimg->width, 16);
  EXPECT_EQ(cimg->height, 16);
  EXPECT_EQ(cimg->hotX, 1);
  EXPECT_EQ(cimg->hotY, 2);
  EXPECT_EQ(std::vector<std::uint8_t>(pixel(*cimg, 4, 6), pixel(*cimg, 4, 6) + 4),
            (std::vector<std::uint8_t>{255, 0, 0, 128}));
  EXPECT_EQ(pixel(*cimg, 0, 0)[3], 0);

  DestroyCursor(mono);
  DestroyCursor(col);
}

}  // namespace
