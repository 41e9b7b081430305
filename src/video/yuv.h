// Colour conversion of captured frames to 4:2:0 YUV (I420 or NV12) with the 8-bit integer
// BT.601 limited-range formulas, chroma from the rounded average of each 2x2 block. Tall
// pictures are split into horizontal bands converted in parallel on the shared worker pool.
#pragma once

#include <cstdint>
#include <vector>

#include "video/frame.h"

extern "C" {
// Converts rows [firstRow, endRow) (both even) of a w-pixel-wide picture, two rows at a time.
// Rows are absolute: Y row r goes to y + r * yStride, chroma row r/2 to c1/c2 + (r/2) * cStride.
// NV12: c1 receives interleaved U, V and c2 is unused; otherwise c1 = U, c2 = V.
void ov_conv420(const std::uint8_t* src, int srcStride, int bgra, int width, int firstRow,
                int endRow, std::uint8_t* y, int yStride, std::uint8_t* c1, std::uint8_t* c2,
                int cStride, int nv12);
}

namespace video {

struct band {
  int first = 0;
  int end = 0;
  friend bool operator==(const band&, const band&) = default;
};

// The bands a picture of h rows is split into on a machine with `processors` logical
// processors: one below 256 rows, else min(processors, 8) bands of an even height, the last
// one taking the remainder.
std::vector<band> conversionBands(int h, int processors);

// Converts the top-left w x h pixels of `f` (w, h even; planes large enough) and returns when
// the whole picture is written. processors = 0 means this machine's count.
void convert420(const Frame& f, int w, int h, std::uint8_t* y, int yStride, std::uint8_t* c1,
                std::uint8_t* c2, int cStride, bool nv12, int processors = 0);

// The plain per-block form of ov_conv420, kept as the reference the fast kernel is checked
// against.
void conv420Scalar(const std::uint8_t* src, int srcStride, bool bgra, int width, int firstRow,
                   int endRow, std::uint8_t* y, int yStride, std::uint8_t* c1, std::uint8_t* c2,
                   int cStride, bool nv12);

// The kernel ov_conv420 uses on this processor: "AVX-512", "AVX2" or "portable".
const char* conv420Kernel();

}  // namespace video
