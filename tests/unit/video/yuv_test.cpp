/*
 * Checks the conversion of 8-bit RGBA or BGRA frames to 4:2:0, planar or NV12, by comparing whole
 * output buffers with those of the scalar routine. That routine is itself pinned to hand-worked
 * formulas on one 2x2 block, so the other comparisons rest on it. Output buffers start filled with
 * 0xEE, which exposes rows that were skipped or written outside a band. Random frames come from
 * fixed seeds, so a failure repeats.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "video/yuv.h"
#include "video/yuv_kernel.h"

namespace video {
namespace {

Frame solidFrame(int w, int h, bool bgra, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Frame f;
  f.W = w;
  f.H = h;
  f.Stride = 4 * w;
  f.BGRA = bgra;
  f.Pix.resize(static_cast<std::size_t>(f.Stride) * h);
  for (int i = 0; i < w * h; ++i) {
    std::uint8_t* p = &f.Pix[static_cast<std::size_t>(4 * i)];
    p[bgra ? 2 : 0] = r;
    p[1] = g;
    p[bgra ? 0 : 2] = b;
    // The expected colours take no account of this fourth byte, so a kernel that mixed it in would
    // fail.
    p[3] = 0x5a;
  }
  return f;
}

// Needs h of at least 2, because the second row is overwritten too, and a stride of at least 4 *
// w. Padding past the row is random as well, so a kernel that took it for pixels would differ from
// the reference.
Frame randomFrame(int w, int h, int stride, bool bgra, unsigned seed) {
  Frame f;
  f.W = w;
  f.H = h;
  f.Stride = stride;
  f.BGRA = bgra;
  f.Pix.resize(static_cast<std::size_t>(stride) * h);
  std::mt19937 rng(seed);
  for (auto& b : f.Pix) b = static_cast<std::uint8_t>(rng());
  // Some extreme runs so the saturating packs see their limits.
  for (int x = 0; x < std::min(w, 64); ++x) {
    for (int c = 0; c < 4; ++c) f.Pix[static_cast<std::size_t>(4 * x + c)] = 255;
    for (int c = 0; c < 4; ++c) f.Pix[static_cast<std::size_t>(stride + 4 * x + c)] = 0;
  }
  return f;
}

// One tightly packed 4:2:0 picture with even sides: luma, then chroma, in w * h * 3 / 2 bytes. For
// 64x4, luma takes bytes 0 to 255, U starts at 256, V at 320, and the end is 384.
struct planes {
  int w, h;
  std::vector<std::uint8_t> buf;
  planes(int w_, int h_) : w(w_), h(h_), buf(static_cast<std::size_t>(w_) * h_ * 3 / 2, 0xEE) {}
  std::uint8_t* y() { return buf.data(); }
  std::uint8_t* u() { return buf.data() + static_cast<std::size_t>(w) * h; }
  // Meaningful for planar output only; in NV12 the interleaved pairs start at u() and run across
  // both chroma areas.
  std::uint8_t* v() { return u() + static_cast<std::size_t>(w / 2) * (h / 2); }
};

planes convert(const Frame& f, int w, int h, bool nv12, int processors) {
  planes p(w, h);
  // NV12 has no separate V plane, so that pointer is null, and its chroma stride is w because each
  // row holds w / 2 pairs of two bytes.
  convert420(f, w, h, p.y(), w, p.u(), nv12 ? nullptr : p.v(), nv12 ? w : w / 2, nv12, processors);
  return p;
}

planes reference(const Frame& f, int w, int h, bool nv12) {
  planes p(w, h);
  // The whole picture goes through as a single band, rows 0 to h, so no band split can affect the
  // expected result.
  conv420Scalar(f.Pix.data(), f.Stride, f.BGRA, w, 0, h, p.y(), w, p.u(), nv12 ? nullptr : p.v(),
                nv12 ? w : w / 2, nv12);
  return p;
}

// The expected values are limited-range: red gives Y = (66 * 255 + 4224) >> 8 = 82, U = (-38 * 255
// + 32896) >> 8 = 90 and V = (112 * 255 + 32896) >> 8 = 240.
TEST(Convert420, ColourExamples) {
  struct tc {
    const char* name;
    std::uint8_t r, g, b;
    int y, u, v;
  };
  const tc cases[] = {
      {"white", 255, 255, 255, 235, 128, 128},
      {"black", 0, 0, 0, 16, 128, 128},
      {"red", 255, 0, 0, 82, 90, 240},
  };
  for (const tc& c : cases) {
    for (bool bgra : {true, false}) {
      for (bool nv12 : {false, true}) {
        // 64 wide so both the vector body and the scalar tail (none here) run; 40 for the tail.
        for (int w : {64, 40}) {
          Frame f = solidFrame(w, 4, bgra, c.r, c.g, c.b);
          planes p = convert(f, w, 4, nv12, 1);
          SCOPED_TRACE(testing::Message()
                       << c.name << " bgra=" << bgra << " nv12=" << nv12 << " w=" << w);
          for (int i = 0; i < w * 4; ++i) ASSERT_EQ(p.y()[i], c.y) << i;
          // With four luma rows there are two chroma rows, so this covers each planar plane fully;
          // in NV12 the same count is the first interleaved row, U at even offsets and V at odd.
          for (int i = 0; i < w / 2 * 2; ++i) {
            if (nv12) {
              ASSERT_EQ(p.u()[i], i % 2 == 0 ? c.u : c.v) << i;
            } else {
              ASSERT_EQ(p.u()[i], c.u) << i;
              ASSERT_EQ(p.v()[i], c.v) << i;
            }
          }
        }
      }
    }
  }
}

TEST(Convert420, MatchesScalarReference) {
  struct tc {
    int w, h, frameW, frameH;
  };
  // Widths off the 32-pixel step exercise the tail; larger frames the stride skip.
  const tc cases[] = {{1920, 1080, 1920, 1080}, {1366, 768, 1366, 768}, {2, 2, 2, 2},
                      {34, 6, 40, 9},           {640, 300, 1024, 310},  {96, 256, 97, 300}};
  unsigned seed = 1;
  for (const tc& c : cases) {
    for (bool bgra : {true, false}) {
      // Frame widths not divisible by 3 get 8 or 16 bytes of row padding, so a stride taken as 4 *
      // width would fail: 1366 % 3 is 1, giving 8 extra bytes.
      Frame f = randomFrame(c.frameW, c.frameH, 4 * c.frameW + (c.frameW % 3) * 8, bgra, seed++);
      for (bool nv12 : {false, true}) {
        SCOPED_TRACE(testing::Message()
                     << c.w << "x" << c.h << " bgra=" << bgra << " nv12=" << nv12);
        planes want = reference(f, c.w, c.h, nv12);
        planes got = convert(f, c.w, c.h, nv12, 0);
        ASSERT_EQ(got.buf, want.buf);
      }
    }
  }
}

// Each vector kernel this processor runs, not only the one convert420 picks: widths around the
// 32- and 64-pixel steps, a band starting mid-picture, and a source stride wider than the rows.
TEST(Convert420, EveryKernelMatchesTheScalarReference) {
  std::vector<kernel::level> levels = {kernel::level::portable};
  // Higher levels are added only when the processor reports them, since running unsupported
  // instructions would crash the test.
  if (kernel::haveAVX2()) levels.push_back(kernel::level::avx2);
  if (kernel::haveAVX512()) levels.push_back(kernel::level::avx512);
  unsigned seed = 100;
  for (int w : {2, 30, 32, 62, 64, 66, 126, 128, 190, 1920}) {
    for (bool bgra : {true, false}) {
      const int h = 12;
      Frame f = randomFrame(w + 6, h, 4 * (w + 6) + 4, bgra, seed++);
      for (bool nv12 : {false, true}) {
        planes want = reference(f, w, h, nv12);
        for (kernel::level l : levels) {
          SCOPED_TRACE(testing::Message() << "w=" << w << " bgra=" << bgra << " nv12=" << nv12
                                          << " level=" << static_cast<int>(l));
          planes got(w, h);
          // Two bands, as convert420 would hand them out.
          for (auto [first, end] : {std::pair{0, 4}, std::pair{4, h}}) {
            // The plane pointers stay at the picture's start for both bands; the kernel finds its
            // output rows from first, so the second call must not overwrite the first four rows.
            kernel::conv420At(l, f.Pix.data(), f.Stride, bgra, w, first, end, got.y(), w, got.u(),
                              nv12 ? nullptr : got.v(), nv12 ? w : w / 2, nv12);
          }
          ASSERT_EQ(got.buf, want.buf);
        }
      }
    }
  }
}

TEST(Convert420, ScalarReferenceFollowsTheFormulas) {
  // One 2x2 block with four different pixels, worked out by hand.
  Frame f;
  f.W = 2;
  f.H = 2;
  f.Stride = 8;
  f.BGRA = false;
  f.Pix = {10, 20, 30, 0, 200, 100, 50, 0, 0, 255, 0, 0, 255, 255, 255, 0};
  planes p = reference(f, 2, 2, false);
  // 4224 is 16 * 256 + 128: the luma offset of 16 plus one half for rounding before the shift.
  EXPECT_EQ(p.y()[0], (66 * 10 + 129 * 20 + 25 * 30 + 4224) >> 8);
  EXPECT_EQ(p.y()[1], (66 * 200 + 129 * 100 + 25 * 50 + 4224) >> 8);
  EXPECT_EQ(p.y()[2], (129 * 255 + 4224) >> 8);
  EXPECT_EQ(p.y()[3], 235);
  // Chroma uses the rounded mean of the four pixels: R = 467 >> 2 = 116, G = 632 >> 2 = 158, B =
  // 337 >> 2 = 84. These give U = 102 and V = 115.
  int R = (10 + 200 + 0 + 255 + 2) >> 2, G = (20 + 100 + 255 + 255 + 2) >> 2,
      B = (30 + 50 + 0 + 255 + 2) >> 2;
  EXPECT_EQ(p.u()[0], (-38 * R - 74 * G + 112 * B + 32896) >> 8);
  EXPECT_EQ(p.v()[0], (112 * R - 94 * G - 18 * B + 32896) >> 8);
}

TEST(Convert420, BandsWriteOnlyTheirRows) {
  const int w = 64, h = 20;
  Frame f = randomFrame(w, h, 4 * w, true, 7);
  planes p(w, h);
  // Luma rows 6 to 9 correspond to chroma rows 3 and 4, the ranges the loops below expect to be
  // filled while all else keeps 0xEE.
  ov_conv420(f.Pix.data(), f.Stride, 1, w, 6, 10, p.y(), w, p.u(), p.v(), w / 2, 0);
  planes want = reference(f, w, h, false);
  for (int r = 0; r < h; ++r) {
    bool in = r >= 6 && r < 10;
    for (int x = 0; x < w; ++x) {
      std::uint8_t got = p.y()[r * w + x];
      ASSERT_EQ(got, in ? want.y()[r * w + x] : 0xEE) << r << "," << x;
    }
  }
  for (int r = 0; r < h / 2; ++r) {
    bool in = r >= 3 && r < 5;
    for (int x = 0; x < w / 2; ++x) {
      ASSERT_EQ(p.u()[r * w / 2 + x], in ? want.u()[r * w / 2 + x] : 0xEE);
      ASSERT_EQ(p.v()[r * w / 2 + x], in ? want.v()[r * w / 2 + x] : 0xEE);
    }
  }
}

// Heights 254 and 255 stay in one band, while 256 is split. Band height is the even share rounded
// down, and the last band takes the remainder: 1080 over 7 gives 154 rows each and 156 at the end;
// 1080 over 8 gives 135, cut to 134, leaving 142.
TEST(Convert420, BandSplit) {
  struct tc {
    int h, processors;
    std::vector<band> want;
  };
  const tc cases[] = {
      {255, 8, {{0, 255}}},
      {254, 3, {{0, 254}}},
      {256, 4, {{0, 64}, {64, 128}, {128, 192}, {192, 256}}},
      {256, 3, {{0, 84}, {84, 168}, {168, 256}}},
      {1080, 3, {{0, 360}, {360, 720}, {720, 1080}}},
      {1080,
       7,
       {{0, 154}, {154, 308}, {308, 462}, {462, 616}, {616, 770}, {770, 924}, {924, 1080}}},
      {1080,
       8,
       {{0, 134},
        {134, 268},
        {268, 402},
        {402, 536},
        {536, 670},
        {670, 804},
        {804, 938},
        {938, 1080}}},
      {1080, 16, {}},  // capped at 8, checked below
      {1080, 1, {{0, 1080}}},
  };
  for (const tc& c : cases) {
    auto got = conversionBands(c.h, c.processors);
    if (c.processors == 16) {
      EXPECT_EQ(got, conversionBands(c.h, 8));
      continue;
    }
    EXPECT_EQ(got, c.want) << c.h << " rows, " << c.processors << " processors";
    // A band starting on an odd row would split a 2x2 block, whose chroma sample needs both luma
    // rows.
    for (const band& b : got) EXPECT_EQ(b.first % 2, 0);
  }
}

TEST(Convert420, EveryProcessorCountGivesTheSamePicture) {
  Frame f = randomFrame(1920, 1080, 4 * 1920, true, 99);
  planes want = reference(f, 1920, 1080, false);
  // Covers a single band, equal bands and, with 7 and 8, a longer last band, all against one
  // reference.
  for (int n : {1, 3, 4, 7, 8}) {
    planes got = convert(f, 1920, 1080, false, n);
    EXPECT_EQ(got.buf, want.buf) << n << " processors";
  }
}

}  // namespace
}  // namespace video
