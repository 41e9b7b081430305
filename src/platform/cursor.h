// The mouse pointer as the person sees it: where its hot spot is, whether it shows, and its
// picture. X11: XFixes (cursor change notifications and the cursor image) and the pointer query,
// on a display connection of the reader's own; Windows: GetCursorInfo and the cursor's bitmaps
// (GetIconInfo, GetDIBits), monochrome cursors drawn from their AND and XOR masks.
//
// Call a reader only inside runOnDesktop jobs: on Windows the pointer is the input desktop's.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "util/result.h"

namespace platform {

// A cursor picture: width x height pixels, red, green, blue, alpha (straight, not premultiplied),
// rows top to bottom; the hot spot in the picture's pixels.
struct CursorImage {
  int width = 0;
  int height = 0;
  int hotX = 0;
  int hotY = 0;
  std::vector<std::uint8_t> rgba;
};

struct CursorState {
  bool visible = false;  // the system shows a pointer at all
  int x = 0;             // the hot spot in virtual-screen (X11: root-window) pixels
  int y = 0;
  std::uint64_t shape = 0;  // changes whenever the picture changes
};

class CursorReader {
 public:
  virtual ~CursorReader() = default;
  virtual util::Result<CursorState> state() = 0;
  // The picture of the cursor the last state() reported.
  virtual util::Result<CursorImage> image() = 0;
};

using CursorReaderPtr = std::unique_ptr<CursorReader>;

util::Result<CursorReaderPtr> openCursorReader();

// Monochrome cursor masks, one entry per pixel (non-zero = bit set), as the system combines
// them with the screen: AND 0 XOR 0 black, AND 0 XOR 1 white, AND 1 XOR 0 transparent, AND 1
// XOR 1 the screen inverted. An inverted pixel is drawn black, and transparent pixels next to
// one white, so that the I-beam shows on dark and light backgrounds alike.
std::vector<std::uint8_t> monochromeCursorRGBA(std::span<const std::uint8_t> andMask,
                                               std::span<const std::uint8_t> xorMask, int width,
                                               int height);

// Premultiplied red, green, blue, alpha to straight alpha, in place.
void unpremultiplyRGBA(std::span<std::uint8_t> rgba);

}  // namespace platform
