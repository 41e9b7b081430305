// The cursor picture conversions both backends share.
#include "platform/cursor.h"

#include <algorithm>

namespace platform {

std::vector<std::uint8_t> monochromeCursorRGBA(std::span<const std::uint8_t> andMask,
                                               std::span<const std::uint8_t> xorMask, int width,
                                               int height) {
  const std::size_t n =
      static_cast<std::size_t>(std::max(width, 0)) * static_cast<std::size_t>(std::max(height, 0));
  std::vector<std::uint8_t> out(n * 4, 0);
  if (andMask.size() < n || xorMask.size() < n) return out;
  auto inverted = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= width || y >= height) return false;
    std::size_t i =
        static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
    return andMask[i] != 0 && xorMask[i] != 0;
  };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                      static_cast<std::size_t>(x);
      std::uint8_t* p = &out[i * 4];
      const bool a = andMask[i] != 0, xr = xorMask[i] != 0;
      std::uint8_t v = 0, alpha = 255;
      if (!a) {
        v = xr ? 255 : 0;
      } else if (xr) {
        v = 0;  // inverted
      } else {
        bool edge = false;
        for (int dy = -1; dy <= 1 && !edge; ++dy)
          for (int dx = -1; dx <= 1 && !edge; ++dx) edge = inverted(x + dx, y + dy);
        v = 255;
        alpha = edge ? 255 : 0;
        if (!edge) v = 0;
      }
      p[0] = p[1] = p[2] = v;
      p[3] = alpha;
    }
  }
  return out;
}

void unpremultiplyRGBA(std::span<std::uint8_t> rgba) {
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    const unsigned a = rgba[i + 3];
    if (a == 255) continue;
    for (std::size_t c = 0; c < 3; ++c)
      rgba[i + c] =
          a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255u, (rgba[i + c] * 255u + a / 2) / a));
  }
}

}  // namespace platform
