// Turning a picture of 4-byte pixels by quarter turns while copying it: the desktop image of a
// rotated monitor comes in the monitor's own orientation and is turned into the desktop's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace platform {

// The desktop size of a w × h image turned by `quarterTurns` (0-3) clockwise.
inline void turnedSize(std::int32_t w, std::int32_t h, int quarterTurns, std::int32_t* tw,
                       std::int32_t* th) {
  const bool across = quarterTurns % 2 != 0;
  *tw = across ? h : w;
  *th = across ? w : h;
}

// Copies a w × h image (rows `srcPitch` bytes apart) into dst (rows `dstStride` bytes apart),
// turned clockwise by `quarterTurns` (0-3): the source pixel (x, y) lands at
//   1: (h - 1 - y, x)    2: (w - 1 - x, h - 1 - y)    3: (y, w - 1 - x).
inline void copyTurned(const std::uint8_t* src, std::int64_t srcPitch, std::int32_t w,
                       std::int32_t h, int quarterTurns, std::uint8_t* dst,
                       std::int64_t dstStride) {
  std::int32_t tw = 0, th = 0;
  turnedSize(w, h, quarterTurns, &tw, &th);
  if (quarterTurns % 4 == 0) {
    for (std::int32_t y = 0; y < h; ++y)
      std::memcpy(dst + y * dstStride, src + y * srcPitch, static_cast<std::size_t>(4) * w);
    return;
  }
  // Row by row of the destination, so that writes stay sequential.
  for (std::int32_t dy = 0; dy < th; ++dy) {
    auto* out = reinterpret_cast<std::uint32_t*>(dst + dy * dstStride);
    for (std::int32_t dx = 0; dx < tw; ++dx) {
      std::int32_t sx = 0, sy = 0;
      switch (quarterTurns % 4) {
        case 1:
          sx = dy;
          sy = h - 1 - dx;
          break;
        case 2:
          sx = w - 1 - dx;
          sy = h - 1 - dy;
          break;
        default:
          sx = w - 1 - dy;
          sy = dx;
          break;
      }
      std::memcpy(&out[dx], src + sy * srcPitch + static_cast<std::int64_t>(4) * sx, 4);
    }
  }
}

}  // namespace platform
