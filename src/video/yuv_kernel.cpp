// Built at -O3 (see CMakeLists.txt). The widest kernel the processor runs is chosen once. The AVX2
// path converts 32 pixels of two rows per step: each pixel is read as two 16-bit halves (byte 0 |
// green << 8, byte 2 | alpha << 8), so masking and shifting give the colour bytes in 16-bit lanes,
// and _mm256_madd_epi16 applies the exact coefficients. All intermediate values stay below 65536,
// so 16-bit packing loses nothing.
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
  __m256i y02, yG, u02, uG, v02, vG;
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

// Sums of the 2x2 blocks of 16 pixels (a0, a1 from row r; b0, b1 from row r+1), rounded to
// averages: one dword per block holding the averages of bytes 0 and 2 (s) or green and alpha
// (t) as 16-bit halves. Adding neighbouring dwords as 32-bit numbers adds both halves at once:
// a half never exceeds 1020, so nothing carries over. Block order: lane 0 holds blocks
// 0, 1, 4, 5 and lane 1 blocks 2, 3, 6, 7.
__attribute__((target("avx2"))) inline void blockAverages(__m256i a0, __m256i a1, __m256i b0,
                                                          __m256i b1, __m256i mask, __m256i two,
                                                          __m256i* s, __m256i* t) {
  __m256i s0 = _mm256_add_epi16(_mm256_and_si256(a0, mask), _mm256_and_si256(b0, mask));
  __m256i s1 = _mm256_add_epi16(_mm256_and_si256(a1, mask), _mm256_and_si256(b1, mask));
  __m256i t0 = _mm256_add_epi16(_mm256_srli_epi16(a0, 8), _mm256_srli_epi16(b0, 8));
  __m256i t1 = _mm256_add_epi16(_mm256_srli_epi16(a1, 8), _mm256_srli_epi16(b1, 8));
  *s = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi32(s0, s1), two), 2);
  *t = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi32(t0, t1), two), 2);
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
  auto pair = [](short lo, short hi) {
    return static_cast<int>((static_cast<unsigned>(static_cast<unsigned short>(hi)) << 16) |
                            static_cast<unsigned short>(lo));
  };
  k.u02 = _mm256_set1_epi32(pair(c0u, c2u));
  k.v02 = _mm256_set1_epi32(pair(c0v, c2v));
  k.uG = _mm256_set1_epi32(pair(-74, 0));
  k.vG = _mm256_set1_epi32(pair(-94, 0));
  const __m256i mask = _mm256_set1_epi16(0x00FF);
  const __m256i two = _mm256_set1_epi16(2);
  const __m256i yOff = _mm256_set1_epi16(4224);
  const __m256i cOff = _mm256_set1_epi32(32896);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  // Within a lane: U of eight blocks, then V of the same blocks -> U, V interleaved.
  const __m256i toNV12 = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15, 0,
                                          8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
  // After the lane swap a lane holds one plane's blocks 0 1 4 5 8 9 12 13, then 2 3 6 7 ...
  const __m256i toI420 = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0,
                                          1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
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

      // Blocks 0..7 from pixels 0..15 and 8..15 from pixels 16..31.
      __m256i sA, tA, sB, tB;
      blockAverages(a0, a1, b0, b1, mask, two, &sA, &tA);
      blockAverages(a2, a3, b2, b3, mask, two, &sB, &tB);
      __m256i uA = _mm256_add_epi32(
          _mm256_add_epi32(_mm256_madd_epi16(sA, k.u02), _mm256_madd_epi16(tA, k.uG)), cOff);
      __m256i uB = _mm256_add_epi32(
          _mm256_add_epi32(_mm256_madd_epi16(sB, k.u02), _mm256_madd_epi16(tB, k.uG)), cOff);
      __m256i vA = _mm256_add_epi32(
          _mm256_add_epi32(_mm256_madd_epi16(sA, k.v02), _mm256_madd_epi16(tA, k.vG)), cOff);
      __m256i vB = _mm256_add_epi32(
          _mm256_add_epi32(_mm256_madd_epi16(sB, k.v02), _mm256_madd_epi16(tB, k.vG)), cOff);
      // 16-bit: lane 0 blocks 0 1 4 5 8 9 12 13, lane 1 blocks 2 3 6 7 10 11 14 15.
      __m256i u16 = _mm256_srli_epi16(_mm256_packus_epi32(uA, uB), 8);
      __m256i v16 = _mm256_srli_epi16(_mm256_packus_epi32(vA, vB), 8);
      // Bytes: lane 0 U then V of blocks 0 1 4 5 8 9 12 13, lane 1 of the others.
      __m256i uv = _mm256_packus_epi16(u16, v16);
      if (nv12) {
        uv = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(uv, toNV12), order);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(cr + x), uv);
      } else {
        __m256i sp = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(uv, 0xD8), toI420);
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

// AVX-512 (BW, VBMI, VNNI): 64 pixels of two rows per step. vpdpwssd fuses the multiply-adds
// and the rounding offsets, the block sums pair neighbouring dwords with two-source permutes
// (blocks come out in order), and vpermt2b gathers byte 1 of each 32-bit result, which is the
// value shifted right by 8 because every result lies in [0, 65536).
__attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vnni"))) void conv420AVX512(
    const std::uint8_t* src, int srcStride, bool bgra, int width, int firstRow, int endRow,
    std::uint8_t* y, int yStride, std::uint8_t* c1, std::uint8_t* c2, int cStride, bool nv12) {
  const short c0y = bgra ? 25 : 66, c2y = bgra ? 66 : 25;
  const short c0u = bgra ? 112 : -38, c2u = bgra ? -38 : 112;
  const short c0v = bgra ? -18 : 112, c2v = bgra ? 112 : -18;
  auto pair = [](short lo, short hi) {
    return static_cast<int>((static_cast<unsigned>(static_cast<unsigned short>(hi)) << 16) |
                            static_cast<unsigned short>(lo));
  };
  const __m512i y02 = _mm512_set1_epi32(pair(c0y, c2y));
  const __m512i yG = _mm512_set1_epi32(129);
  const __m512i u02 = _mm512_set1_epi32(pair(c0u, c2u));
  const __m512i v02 = _mm512_set1_epi32(pair(c0v, c2v));
  const __m512i uG = _mm512_set1_epi32(pair(-74, 0));
  const __m512i vG = _mm512_set1_epi32(pair(-94, 0));
  const __m512i mask = _mm512_set1_epi16(0x00FF);
  const __m512i two = _mm512_set1_epi16(2);
  const __m512i yOff = _mm512_set1_epi32(4224);
  const __m512i cOff = _mm512_set1_epi32(32896);
  alignas(64) std::int32_t even[16], odd[16];
  alignas(64) std::uint8_t byte1[64], uvByte1[64];
  for (int i = 0; i < 16; ++i) {
    even[i] = i < 8 ? 2 * i : 16 + 2 * (i - 8);
    odd[i] = even[i] + 1;
  }
  for (int i = 0; i < 64; ++i) {
    // Byte 1 of dword i of the first source (i < 16) or of the second (16 <= i < 32).
    byte1[i] = static_cast<std::uint8_t>(i < 16 ? 4 * i + 1 : i < 32 ? 64 + 4 * (i - 16) + 1 : 0);
    // U of block i/2 from the first source, V from the second, alternating.
    uvByte1[i] = static_cast<std::uint8_t>(i < 32 ? (i % 2 ? 64 : 0) + 4 * (i / 2) + 1 : 0);
  }
  const __m512i idxEven = _mm512_load_si512(even), idxOdd = _mm512_load_si512(odd);
  const __m512i idxByte1 = _mm512_load_si512(byte1), idxUV = _mm512_load_si512(uvByte1);
  const int vecEnd = width & ~63;

  for (int r = firstRow; r < endRow; r += 2) {
    const std::uint8_t* s0 = src + static_cast<std::ptrdiff_t>(r) * srcStride;
    const std::uint8_t* s1 = s0 + srcStride;
    std::uint8_t* y0 = y + static_cast<std::ptrdiff_t>(r) * yStride;
    std::uint8_t* y1 = y0 + yStride;
    std::uint8_t* cr = c1 + static_cast<std::ptrdiff_t>(r / 2) * cStride;
    std::uint8_t* vr = nv12 ? nullptr : c2 + static_cast<std::ptrdiff_t>(r / 2) * cStride;
    for (int x = 0; x < vecEnd; x += 64) {
      __m512i lo[2][4], hi[2][4];
      for (int k = 0; k < 4; ++k) {
        const __m512i a = _mm512_loadu_si512(s0 + 4 * x + 64 * k);
        const __m512i b = _mm512_loadu_si512(s1 + 4 * x + 64 * k);
        lo[0][k] = _mm512_and_si512(a, mask);
        hi[0][k] = _mm512_srli_epi16(a, 8);
        lo[1][k] = _mm512_and_si512(b, mask);
        hi[1][k] = _mm512_srli_epi16(b, 8);
      }
      for (int row = 0; row < 2; ++row) {
        __m512i l[4];
        for (int k = 0; k < 4; ++k) {
          l[k] = _mm512_dpwssd_epi32(_mm512_dpwssd_epi32(yOff, lo[row][k], y02), hi[row][k], yG);
        }
        const __m512i l01 = _mm512_permutex2var_epi8(l[0], idxByte1, l[1]);
        const __m512i l23 = _mm512_permutex2var_epi8(l[2], idxByte1, l[3]);
        _mm512_storeu_si512(row ? y1 + x : y0 + x,
                            _mm512_inserti64x4(l01, _mm512_castsi512_si256(l23), 1));
      }
      // Column sums of the two rows, then neighbouring pixels: one dword per block holding the
      // averages of bytes 0 and 2 (s) or of green and alpha (t) as 16-bit halves; a half never
      // exceeds 1022, so adding dwords adds both halves without carries.
      __m512i s[2], t[2];
      for (int h = 0; h < 2; ++h) {
        const __m512i sa = _mm512_add_epi16(lo[0][2 * h], lo[1][2 * h]);
        const __m512i sb = _mm512_add_epi16(lo[0][2 * h + 1], lo[1][2 * h + 1]);
        const __m512i ta = _mm512_add_epi16(hi[0][2 * h], hi[1][2 * h]);
        const __m512i tb = _mm512_add_epi16(hi[0][2 * h + 1], hi[1][2 * h + 1]);
        s[h] = _mm512_add_epi32(_mm512_permutex2var_epi32(sa, idxEven, sb),
                                _mm512_permutex2var_epi32(sa, idxOdd, sb));
        t[h] = _mm512_add_epi32(_mm512_permutex2var_epi32(ta, idxEven, tb),
                                _mm512_permutex2var_epi32(ta, idxOdd, tb));
        s[h] = _mm512_srli_epi16(_mm512_add_epi16(s[h], two), 2);
        t[h] = _mm512_srli_epi16(_mm512_add_epi16(t[h], two), 2);
      }
      __m512i u[2], v[2];
      for (int h = 0; h < 2; ++h) {
        u[h] = _mm512_dpwssd_epi32(_mm512_dpwssd_epi32(cOff, s[h], u02), t[h], uG);
        v[h] = _mm512_dpwssd_epi32(_mm512_dpwssd_epi32(cOff, s[h], v02), t[h], vG);
      }
      if (nv12) {
        const __m512i uv0 = _mm512_permutex2var_epi8(u[0], idxUV, v[0]);
        const __m512i uv1 = _mm512_permutex2var_epi8(u[1], idxUV, v[1]);
        _mm512_storeu_si512(cr + x, _mm512_inserti64x4(uv0, _mm512_castsi512_si256(uv1), 1));
      } else {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(cr + x / 2),
                            _mm512_castsi512_si256(_mm512_permutex2var_epi8(u[0], idxByte1, u[1])));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(vr + x / 2),
                            _mm512_castsi512_si256(_mm512_permutex2var_epi8(v[0], idxByte1, v[1])));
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

bool haveAVX512() {
  static const bool avx512 = __builtin_cpu_supports("avx512bw") &&
                             __builtin_cpu_supports("avx512vbmi") &&
                             __builtin_cpu_supports("avx512vnni");
  return avx512;
}

level bestLevel() {
  return haveAVX512() ? level::avx512 : haveAVX2() ? level::avx2 : level::portable;
}

void conv420At(level l, const std::uint8_t* src, int srcStride, bool bgra, int width, int firstRow,
               int endRow, std::uint8_t* y, int yStride, std::uint8_t* c1, std::uint8_t* c2,
               int cStride, bool nv12) {
  switch (l) {
    case level::avx512:
      conv420AVX512(src, srcStride, bgra, width, firstRow, endRow, y, yStride, c1, c2, cStride,
                    nv12);
      return;
    case level::avx2:
      conv420AVX2(src, srcStride, bgra, width, firstRow, endRow, y, yStride, c1, c2, cStride, nv12);
      return;
    case level::portable:
      break;
  }
  conv420Scalar(src, srcStride, bgra, width, firstRow, endRow, y, yStride, c1, c2, cStride, nv12,
                0);
}

void conv420(const std::uint8_t* src, int srcStride, bool bgra, int width, int firstRow, int endRow,
             std::uint8_t* y, int yStride, std::uint8_t* c1, std::uint8_t* c2, int cStride,
             bool nv12) {
  static const level best = bestLevel();
  conv420At(best, src, srcStride, bgra, width, firstRow, endRow, y, yStride, c1, c2, cStride, nv12);
}

#else

bool haveAVX2() { return false; }
bool haveAVX512() { return false; }
level bestLevel() { return level::portable; }

void conv420At(level, const std::uint8_t* src, int srcStride, bool bgra, int width, int firstRow,
               int endRow, std::uint8_t* y, int yStride, std::uint8_t* c1, std::uint8_t* c2,
               int cStride, bool nv12) {
  conv420Scalar(src, srcStride, bgra, width, firstRow, endRow, y, yStride, c1, c2, cStride, nv12,
                0);
}

void conv420(const std::uint8_t* src, int srcStride, bool bgra, int width, int firstRow, int endRow,
             std::uint8_t* y, int yStride, std::uint8_t* c1, std::uint8_t* c2, int cStride,
             bool nv12) {
  conv420At(level::portable, src, srcStride, bgra, width, firstRow, endRow, y, yStride, c1, c2,
            cStride, nv12);
}

#endif

}  // namespace video::kernel
