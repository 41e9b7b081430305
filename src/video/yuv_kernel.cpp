// Built at -O3 (see CMakeLists.txt). The AVX2 path converts 32 pixels of two rows per step:
// each pixel is read as two 16-bit halves (byte 0 | green << 8, byte 2 | alpha << 8), so masking
// and shifting give the colour bytes in 16-bit lanes, and _mm256_madd_epi16 applies the exact
// coefficients. All intermediate values stay below 65536, so 16-bit packing loses nothing.
#include "video/yuv_kernel.h"

#include <cstddef>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define OV_HAVE_X86 1
#endif

namespace video::kernel {

void conv420Scalar(const std::uint8_t* src, int srcStride, bool bgra, int width, int firstRow,
                   int endRow, std::uint8_t* y, int yStride, std::uint8_t* c1, std::uint8_t* c2,
                   int cStride, bool nv12, int x0) {
  const int ri = bgra ? 2 : 0;
  const int bi = bgra ? 0 : 2;
  for (int r = firstRow; r < endRow; r += 2) {
    const std::uint8_t* s0 = src + static_cast<std::ptrdiff_t>(r) * srcStride;
    const std::uint8_t* s1 = s0 + srcStride;
    std::uint8_t* y0 = y + static_cast<std::ptrdiff_t>(r) * yStride;
    std::uint8_t* y1 = y0 + yStride;
    std::uint8_t* cr = c1 + static_cast<std::ptrdiff_t>(r / 2) * cStride;
    std::uint8_t* vr = nv12 ? nullptr : c2 + static_cast<std::ptrdiff_t>(r / 2) * cStride;
    for (int x = x0; x < width; x += 2) {
      const std::uint8_t* p[4] = {s0 + 4 * x, s0 + 4 * x + 4, s1 + 4 * x, s1 + 4 * x + 4};
      int rs = 0, gs = 0, bs = 0;
      int yv[4];
      for (int k = 0; k < 4; ++k) {
        int R = p[k][ri], G = p[k][1], B = p[k][bi];
        yv[k] = (66 * R + 129 * G + 25 * B + 4224) >> 8;
        rs += R;
        gs += G;
        bs += B;
      }
      y0[x] = static_cast<std::uint8_t>(yv[0]);
      y0[x + 1] = static_cast<std::uint8_t>(yv[1]);
      y1[x] = static_cast<std::uint8_t>(yv[2]);
      y1[x + 1] = static_cast<std::uint8_t>(yv[3]);
      int R = (rs + 2) >> 2, G = (gs + 2) >> 2, B = (bs + 2) >> 2;
      int U = (-38 * R - 74 * G + 112 * B + 32896) >> 8;
      int V = (112 * R - 94 * G - 18 * B + 32896) >> 8;
      if (nv12) {
        cr[x] = static_cast<std::uint8_t>(U);
        cr[x + 1] = static_cast<std::uint8_t>(V);
      } else {
        cr[x / 2] = static_cast<std::uint8_t>(U);
        vr[x / 2] = static_cast<std::uint8_t>(V);
      }
    }
  }
}

#ifdef OV_HAVE_X86

namespace {

struct coeffs {
  __m256i y02, yG, uv02, uvG;
};

__attribute__((target("avx2"))) inline __m256i lumaPair(__m256i a, __m256i b, const coeffs& k,
                                                        __m256i mask) {
  // 8 pixels each in a and b -> 16 luma values * 256 (before offset), 16-bit, lane-split order.
  __m256i ya = _mm256_add_epi32(_mm256_madd_epi16(_mm256_and_si256(a, mask), k.y02),
                                _mm256_madd_epi16(_mm256_srli_epi16(a, 8), k.yG));
  __m256i yb = _mm256_add_epi32(_mm256_madd_epi16(_mm256_and_si256(b, mask), k.y02),
                                _mm256_madd_epi16(_mm256_srli_epi16(b, 8), k.yG));
  return _mm256_packus_epi32(ya, yb);
}

__attribute__((target("avx2"))) inline __m256i chroma8(__m256i a, __m256i b, const coeffs& k,
                                                       __m256i mask, __m256i two) {
  // 8 pixels of row r (a) and row r+1 (b) -> U, V of 4 blocks as 32-bit values * 256.
  __m256i s = _mm256_add_epi16(_mm256_and_si256(a, mask), _mm256_and_si256(b, mask));
  __m256i t = _mm256_add_epi16(_mm256_srli_epi16(a, 8), _mm256_srli_epi16(b, 8));
  s = _mm256_add_epi16(s, _mm256_shuffle_epi32(s, 0xB1));
  t = _mm256_add_epi16(t, _mm256_shuffle_epi32(t, 0xB1));
  s = _mm256_srli_epi16(_mm256_add_epi16(s, two), 2);
  t = _mm256_srli_epi16(_mm256_add_epi16(t, two), 2);
  return _mm256_add_epi32(_mm256_madd_epi16(s, k.uv02), _mm256_madd_epi16(t, k.uvG));
}

__attribute__((target("avx2"))) void conv420AVX2(const std::uint8_t* src, int srcStride, bool bgra,
                                                 int width, int firstRow, int endRow,
                                                 std::uint8_t* y, int yStride, std::uint8_t* c1,
                                                 std::uint8_t* c2, int cStride, bool nv12) {
  // Byte 0 of a pixel is blue in BGRA order and red in RGBA order; byte 2 the other one.
  const short c0y = bgra ? 25 : 66, c2y = bgra ? 66 : 25;
  const short c0u = bgra ? 112 : -38, c2u = bgra ? -38 : 112;
  const short c0v = bgra ? -18 : 112, c2v = bgra ? 112 : -18;
  coeffs k;
  k.y02 = _mm256_set1_epi32((static_cast<int>(c2y) << 16) | static_cast<unsigned short>(c0y));
  k.yG = _mm256_set1_epi32(129);
  k.uv02 = _mm256_setr_epi16(c0u, c2u, c0v, c2v, c0u, c2u, c0v, c2v, c0u, c2u, c0v, c2v, c0u, c2u,
                             c0v, c2v);
  k.uvG = _mm256_setr_epi16(-74, 0, -94, 0, -74, 0, -94, 0, -74, 0, -94, 0, -74, 0, -94, 0);
  const __m256i mask = _mm256_set1_epi16(0x00FF);
  const __m256i two = _mm256_set1_epi16(2);
  const __m256i yOff = _mm256_set1_epi16(4224);
  const __m256i cOff = _mm256_set1_epi32(32896);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i splitUV = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15, 0,
                                           2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  const int vecEnd = width & ~31;

  for (int r = firstRow; r < endRow; r += 2) {
    const std::uint8_t* __restrict s0 = src + static_cast<std::ptrdiff_t>(r) * srcStride;
    const std::uint8_t* __restrict s1 = s0 + srcStride;
    std::uint8_t* __restrict y0 = y + static_cast<std::ptrdiff_t>(r) * yStride;
    std::uint8_t* __restrict y1 = y0 + yStride;
    std::uint8_t* __restrict cr = c1 + static_cast<std::ptrdiff_t>(r / 2) * cStride;
    std::uint8_t* __restrict vr =
        nv12 ? nullptr : c2 + static_cast<std::ptrdiff_t>(r / 2) * cStride;
    for (int x = 0; x < vecEnd; x += 32) {
      const __m256i* p0 = reinterpret_cast<const __m256i*>(s0 + 4 * x);
      const __m256i* p1 = reinterpret_cast<const __m256i*>(s1 + 4 * x);
      __m256i a0 = _mm256_loadu_si256(p0), a1 = _mm256_loadu_si256(p0 + 1);
      __m256i a2 = _mm256_loadu_si256(p0 + 2), a3 = _mm256_loadu_si256(p0 + 3);
      __m256i b0 = _mm256_loadu_si256(p1), b1 = _mm256_loadu_si256(p1 + 1);
      __m256i b2 = _mm256_loadu_si256(p1 + 2), b3 = _mm256_loadu_si256(p1 + 3);

      __m256i ya01 = _mm256_srli_epi16(_mm256_add_epi16(lumaPair(a0, a1, k, mask), yOff), 8);
      __m256i ya23 = _mm256_srli_epi16(_mm256_add_epi16(lumaPair(a2, a3, k, mask), yOff), 8);
      __m256i yb01 = _mm256_srli_epi16(_mm256_add_epi16(lumaPair(b0, b1, k, mask), yOff), 8);
      __m256i yb23 = _mm256_srli_epi16(_mm256_add_epi16(lumaPair(b2, b3, k, mask), yOff), 8);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x),
                          _mm256_permutevar8x32_epi32(_mm256_packus_epi16(ya01, ya23), order));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x),
                          _mm256_permutevar8x32_epi32(_mm256_packus_epi16(yb01, yb23), order));

      __m256i u0 = _mm256_add_epi32(chroma8(a0, b0, k, mask, two), cOff);
      __m256i u1 = _mm256_add_epi32(chroma8(a1, b1, k, mask, two), cOff);
      __m256i u2 = _mm256_add_epi32(chroma8(a2, b2, k, mask, two), cOff);
      __m256i u3 = _mm256_add_epi32(chroma8(a3, b3, k, mask, two), cOff);
      __m256i c01 = _mm256_srli_epi16(_mm256_packus_epi32(u0, u1), 8);
      __m256i c23 = _mm256_srli_epi16(_mm256_packus_epi32(u2, u3), 8);
      __m256i uv = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(c01, c23), order);
      if (nv12) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(cr + x), uv);
      } else {
        __m256i sp = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(uv, splitUV), 0xD8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cr + x / 2), _mm256_castsi256_si128(sp));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(vr + x / 2), _mm256_extracti128_si256(sp, 1));
      }
    }
  }
  if (vecEnd < width) {
    conv420Scalar(src, srcStride, bgra, width, firstRow, endRow, y, yStride, c1, c2, cStride, nv12,
                  vecEnd);
  }
}

}  // namespace

bool haveAVX2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

void conv420(const std::uint8_t* src, int srcStride, bool bgra, int width, int firstRow, int endRow,
             std::uint8_t* y, int yStride, std::uint8_t* c1, std::uint8_t* c2, int cStride,
             bool nv12) {
  if (haveAVX2()) {
    conv420AVX2(src, srcStride, bgra, width, firstRow, endRow, y, yStride, c1, c2, cStride, nv12);
  } else {
    conv420Scalar(src, srcStride, bgra, width, firstRow, endRow, y, yStride, c1, c2, cStride, nv12,
                  0);
  }
}

#else

bool haveAVX2() { return false; }

void conv420(const std::uint8_t* src, int srcStride, bool bgra, int width, int firstRow, int endRow,
             std::uint8_t* y, int yStride, std::uint8_t* c1, std::uint8_t* c2, int cStride,
             bool nv12) {
  conv420Scalar(src, srcStride, bgra, width, firstRow, endRow, y, yStride, c1, c2, cStride, nv12,
                0);
}

#endif

}  // namespace video::kernel
