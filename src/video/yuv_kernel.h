// Per-band conversion kernels behind ov_conv420 (private to the video module).
#pragma once

#include <cstdint>

namespace video::kernel {

// Converts blocks from column x0 (even) to width; rows as in ov_conv420.
void conv420Scalar(const std::uint8_t* src, int srcStride, bool bgra, int width, int firstRow,
                   int endRow, std::uint8_t* y, int yStride, std::uint8_t* c1, std::uint8_t* c2,
                   int cStride, bool nv12, int x0);

// The fastest kernel this processor runs.
void conv420(const std::uint8_t* src, int srcStride, bool bgra, int width, int firstRow, int endRow,
             std::uint8_t* y, int yStride, std::uint8_t* c1, std::uint8_t* c2, int cStride,
             bool nv12);

bool haveAVX2();
bool haveAVX512();  // with BW, VBMI and VNNI

// Kernels by instruction set, so tests can hold each one against the scalar reference.
enum class level { portable, avx2, avx512 };
level bestLevel();
// Runs the kernel of level l, which the processor must support.
void conv420At(level l, const std::uint8_t* src, int srcStride, bool bgra, int width, int firstRow,
               int endRow, std::uint8_t* y, int yStride, std::uint8_t* c1, std::uint8_t* c2,
               int cStride, bool nv12);

}  // namespace video::kernel
