/*
 * Checks how an encoder is chosen between hardware and software, and how the OpenH264 encoder
 * behaves. Tests build synthetic pictures, hand them to Encode with a time stamp, and look at the
 * returned bytes and key flag or decode the bytes and compare luma with the source. Some reach
 * through openH264Native to the native encoder for its parameters and buffer size. ORVANE_NO_HW
 * and the hardware factory are process-wide state, so tests that change them hold an envGuard that
 * cleans up.
 */
#include <gtest/gtest.h>
#include <wels/codec_api.h>

#include <cmath>
#include <cstdlib>
#include <random>

#include "h264_decode.h"
#include "video/encoder.h"
#include "video/h264_native.h"
#include "video/yuv.h"

namespace video {
namespace {

// A screen-like picture: a gradient background with a block that moves with `t`.
Frame screenFrame(int w, int h, int t, bool bgra = true) {
  Frame f;
  f.W = w;
  f.H = h;
  f.Stride = 4 * w;
  f.BGRA = bgra;
  f.Pix.resize(static_cast<std::size_t>(f.Stride) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &f.Pix[static_cast<std::size_t>(y * f.Stride + 4 * x)];
      // The block is w / 4 wide and steps 8 pixels per t, wrapping at w. At 320x240, t = 5 puts it
      // at x 40 to 119 and y 80 to 119.
      bool box = x >= (t * 8) % w && x < (t * 8) % w + w / 4 && y >= h / 3 && y < h / 2;
      p[0] = box ? 20 : static_cast<std::uint8_t>(x * 255 / w);
      p[1] = box ? 200 : static_cast<std::uint8_t>(y * 255 / h);
      p[2] = box ? 240 : static_cast<std::uint8_t>((x + y) & 0xff);
      p[3] = 255;
    }
  }
  return f;
}

// The seed fixes the picture, so runs repeat exactly. Consecutive seeds give unrelated pictures,
// which leaves the encoder nothing to predict from the one before.
Frame noiseFrame(int w, int h, unsigned seed) {
  Frame f;
  f.W = w;
  f.H = h;
  f.Stride = 4 * w;
  f.BGRA = true;
  f.Pix.resize(static_cast<std::size_t>(f.Stride) * h);
  std::mt19937 rng(seed);
  for (auto& b : f.Pix) b = static_cast<std::uint8_t>(rng());
  return f;
}

std::vector<std::uint8_t> lumaOf(const Frame& f, int w, int h) {
  // The converter also writes chroma, so the buffer has room for a Y plane and two quarter-size
  // planes: 76800 + 2 * 19200 = 115200 bytes at 320x240. The final resize cuts it back to the Y
  // plane.
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(w) * h * 3 / 2);
  conv420Scalar(f.Pix.data(), f.Stride, f.BGRA, w, 0, h, buf.data(), w,
                buf.data() + static_cast<std::size_t>(w) * h,
                buf.data() + static_cast<std::size_t>(w) * h + (w / 2) * (h / 2), w / 2, false);
  buf.resize(static_cast<std::size_t>(w) * h);
  return buf;
}

// Restores ORVANE_NO_HW and removes the hardware factory at scope end, also when a failed ASSERT
// leaves the test early. It remembers whether the variable was set at all, because unset and empty
// are different states to put back.
class envGuard {
 public:
  envGuard() {
    const char* v = std::getenv("ORVANE_NO_HW");
    had_ = v != nullptr;
    // The value is copied because a later setenv may overwrite the storage getenv points to.
    if (v) old_ = v;
  }
  ~envGuard() {
    if (had_) {
      setenv("ORVANE_NO_HW", old_.c_str(), 1);
    } else {
      unsetenv("ORVANE_NO_HW");
    }
    setHWEncoderFactory(nullptr);
  }

 private:
  bool had_ = false;
  std::string old_;
};

// Keeps the size it was built with, so a test can see which size the factory was given.
class fakeHW final : public videoEncoder {
 public:
  fakeHW(int w, int h) : w_(w), h_(h) {}
  void Close() override {}
  util::Result<encoded> Encode(const Frame&, std::int64_t) override { return encoded{}; }
  void ForceIDR() override {}
  bool Hardware() const override { return true; }
  std::string Name() const override { return "fake hardware"; }
  void SetRate(int, float) override {}
  std::pair<int, int> Size() const override { return {w_, h_}; }

 private:
  int w_, h_;
};

TEST(NewVideoEncoder, SizeRules) {
  envGuard g;
  setenv("ORVANE_NO_HW", "1", 1);
  struct tc {
    int w, h;
    bool ok;
    int ew, eh;
  };
  // An odd side loses one pixel before use: 1921x1081 becomes 1920x1080 and 17 becomes 16. A side
  // of 16 is accepted and 15 is refused, whichever side it is.
  const tc cases[] = {{1921, 1081, true, 1920, 1080},
                      {15, 600, false, 0, 0},
                      {600, 17, true, 600, 16},
                      {17, 15, false, 0, 0},
                      {16, 16, true, 16, 16}};
  for (const tc& c : cases) {
    auto e = newVideoEncoder(c.w, c.h, 1000000, 30);
    ASSERT_EQ(e.ok(), c.ok) << c.w << "x" << c.h;
    if (!c.ok) {
      EXPECT_EQ(e.error().text(), "frame too small");
      continue;
    }
    EXPECT_EQ((*e)->Size(), std::make_pair(c.ew, c.eh));
    EXPECT_EQ((*e)->Name(), "OpenH264 (software)");
    EXPECT_FALSE((*e)->Hardware());
    (*e)->Close();
    (*e)->Close();  // a second Close does nothing
  }
}

TEST(NewVideoEncoder, NoHWIsReadOnEveryCall) {
  envGuard g;
  int tries = 0;
  bool succeed = true;
  // The lambda captures by reference, so changing succeed later changes its answer, and tries
  // shows whether it was consulted.
  setHWEncoderFactory([&](int w, int h, int, float) -> util::Result<encoderPtr> {
    ++tries;
    if (!succeed) return util::fail("hardware encoder: refused");
    return encoderPtr(std::make_unique<fakeHW>(w, h));
  });
  setenv("ORVANE_NO_HW", "1", 1);
  auto a = newVideoEncoder(64, 64, 500000, 30);
  ASSERT_TRUE(a.ok());
  EXPECT_FALSE((*a)->Hardware());
  EXPECT_EQ(tries, 0);

  // An empty value counts as not set, so the factory is asked again.
  setenv("ORVANE_NO_HW", "", 1);
  auto b = newVideoEncoder(65, 64, 500000, 30);
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE((*b)->Hardware());
  EXPECT_EQ((*b)->Size(), std::make_pair(64, 64));  // the hardware factory gets the even size
  EXPECT_EQ(tries, 1);

  unsetenv("ORVANE_NO_HW");
  succeed = false;
  auto c = newVideoEncoder(64, 64, 500000, 30);
  ASSERT_TRUE(c.ok());  // a hardware failure falls back silently
  EXPECT_FALSE((*c)->Hardware());
  EXPECT_EQ(tries, 2);
}

// Calls the hardware constructor directly, since newVideoEncoder would hide this error behind its
// software fallback.
TEST(NewVideoEncoder, NoHardwareEncoderHere) {
  auto e = newHWEncoder(1920, 1080, 8000000, 30);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().text(), "hardware encoder: no hardware H.264 encoder on this platform");
}

TEST(OpenH264, ParametersAndFrameRateCap) {
  auto e = newOpenH264(320, 240, 1000000, 120);
  ASSERT_TRUE(e.ok());
  ov_enc* n = openH264Native(**e);
  ASSERT_NE(n, nullptr);
  SEncParamExt p;
  // Reads the parameters back from the running library, so values it adjusted or refused would
  // show up here. GetOption returns 0 on success.
  ASSERT_EQ(n->enc->GetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &p), 0);
  EXPECT_EQ(p.iUsageType, SCREEN_CONTENT_REAL_TIME);
  EXPECT_EQ(p.iPicWidth, 320);
  EXPECT_EQ(p.iPicHeight, 240);
  EXPECT_EQ(p.iTargetBitrate, 1000000);
  EXPECT_EQ(p.iMaxBitrate, 2000000);
  EXPECT_EQ(p.iRCMode, RC_BITRATE_MODE);
  EXPECT_FLOAT_EQ(p.fMaxFrameRate, 60.0f);
  // An intra period of 0 means no periodic key frames, so a viewer that needs a new one depends on
  // a request such as ForceIDR.
  EXPECT_EQ(p.uiIntraPeriod, 0u);
  EXPECT_EQ(p.iNumRefFrame, 1);
  EXPECT_EQ(p.iEntropyCodingModeFlag, 0);
  EXPECT_TRUE(p.bEnableFrameSkip);
  EXPECT_EQ(p.iMaxQp, 42);
  EXPECT_EQ(p.iMinQp, 12);
  EXPECT_EQ(p.sSpatialLayers[0].uiProfileIdc, PRO_BASELINE);
  EXPECT_FLOAT_EQ(p.sSpatialLayers[0].fFrameRate, 60.0f);
  EXPECT_FALSE(p.bEnableDenoise);
  EXPECT_TRUE(p.bEnableSceneChangeDetect);

  (*e)->SetRate(500000, 120);
  // SetRate has to reach the running encoder, so p is read again. The cap applies here too: 120
  // becomes 60.
  ASSERT_EQ(n->enc->GetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &p), 0);
  EXPECT_EQ(p.iTargetBitrate, 500000);
  EXPECT_FLOAT_EQ(p.fMaxFrameRate, 60.0f);
  // The thread count is held between 1 and 4, so a processor count of 0 still gives one thread.
  EXPECT_EQ(openH264Threads(16), 4);
  EXPECT_EQ(openH264Threads(2), 2);
  EXPECT_EQ(openH264Threads(0), 1);
}

TEST(OpenH264, KeyFramesAndDecodedPicture) {
  const int w = 320, h = 240;
  auto e = newOpenH264(w, h, 2000000, 30);
  ASSERT_TRUE(e.ok());
  testvideo::h264Decoder dec;
  ASSERT_TRUE(dec.ok());
  int ts = 0;
  // The time stamp advances by 33 per call whatever t is, so it keeps rising even when the encoder
  // skips a picture.
  auto encodeAt = [&](int t) {
    Frame f = screenFrame(w, h, t);
    auto r = (*e)->Encode(f, ts);
    ts += 33;
    return r;
  };
  auto first = encodeAt(0);
  ASSERT_TRUE(first.ok());
  ASSERT_FALSE(first->bytes.empty());
  EXPECT_TRUE(first->key);
  // Annex B: a start code first.
  ASSERT_GE(first->bytes.size(), 4u);
  EXPECT_EQ(first->bytes[0], 0);
  EXPECT_EQ(first->bytes[1], 0);
  auto pics = dec.decode(first->bytes);
  ASSERT_EQ(pics.size(), 1u);
  EXPECT_EQ(pics[0].w, w);
  EXPECT_EQ(pics[0].h, h);
  // 30 dB corresponds to a mean squared error of about 65, or roughly 8 levels per sample. That
  // leaves room for lossy coding but not for a wrong or shifted picture.
  EXPECT_GT(testvideo::psnr(lumaOf(screenFrame(w, h, 0), w, h), pics[0].luma), 30.0);

  bool sawNonKey = false;
  for (int t = 1; t < 5; ++t) {
    auto r = encodeAt(t);
    ASSERT_TRUE(r.ok());
    // A skipped picture has no bytes. Decoding it would return no picture and fail the size check
    // below.
    if (r->bytes.empty()) continue;
    sawNonKey |= !r->key;
    auto p = dec.decode(r->bytes);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_GT(testvideo::psnr(lumaOf(screenFrame(w, h, t), w, h), p[0].luma), 30.0) << t;
  }
  EXPECT_TRUE(sawNonKey);

  (*e)->ForceIDR();
  bool key = false;
  // The picture right after the request may be skipped, so up to five are tried. The first one
  // with bytes must be the key frame, meaning that a skip must not use up the request.
  for (int t = 5; t < 10 && !key; ++t) {
    auto r = encodeAt(t);
    ASSERT_TRUE(r.ok());
    if (r->bytes.empty()) continue;
    EXPECT_TRUE(r->key);
    key = true;
  }
  EXPECT_TRUE(key);
}

TEST(OpenH264, FrameSmallerThanEncoder) {
  auto e = newOpenH264(1920, 1080, 8000000, 30);
  ASSERT_TRUE(e.ok());
  // Each pair is short on one side by two pixels, so width and height are checked separately.
  for (auto [fw, fh] : {std::pair{1918, 1080}, std::pair{1920, 1078}}) {
    Frame f;
    f.W = fw;
    f.H = fh;
    f.Stride = 4 * fw;
    f.Pix.resize(static_cast<std::size_t>(f.Stride) * fh);
    auto r = (*e)->Encode(f, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "frame smaller than encoder");
  }
  // Still usable, and a larger frame encodes its top-left part.
  Frame big = screenFrame(1930, 1090, 0);
  auto r = (*e)->Encode(big, 0);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->key);
}

// At 20000 bits per second and 30 pictures per second, a picture may take about 666 bits, or 83
// bytes, for 76800 pixels of noise. A skip is a success with empty bytes, so callers must test for
// emptiness before sending.
TEST(OpenH264, SkippedPictureIsEmptyWithoutError) {
  // Noise at a tiny bit rate overflows the rate control's buffer at once.
  auto e = newOpenH264(320, 240, 20000, 30);
  ASSERT_TRUE(e.ok());
  int skipped = 0;
  for (int i = 0; i < 20; ++i) {
    Frame f = noiseFrame(320, 240, static_cast<unsigned>(i));
    auto r = (*e)->Encode(f, i * 33);
    ASSERT_TRUE(r.ok());
    if (r->bytes.empty()) {
      ++skipped;
      EXPECT_FALSE(r->key);
    }
  }
  EXPECT_GT(skipped, 0);
}

TEST(OpenH264, OutputBufferGrowsToTwiceTheLargestPicture) {
  auto e = newOpenH264(320, 240, 5000000, 30);
  ASSERT_TRUE(e.ok());
  ov_enc* n = openH264Native(**e);
  // Nothing is reserved until the first picture is encoded. If that one takes 40000 bytes, the
  // capacity becomes 80000.
  EXPECT_EQ(n->outcap, 0);
  auto first = (*e)->Encode(noiseFrame(320, 240, 1), 0);
  ASSERT_TRUE(first.ok());
  ASSERT_FALSE(first->bytes.empty());
  EXPECT_EQ(n->outcap, static_cast<std::int32_t>(2 * first->bytes.size()));
  std::int32_t cap = n->outcap;
  auto second = (*e)->Encode(screenFrame(320, 240, 1), 33);
  ASSERT_TRUE(second.ok());
  // The encoded size is not known in advance, so the capacity is checked just when the second
  // picture fits. Growing in that case would be a needless reallocation.
  if (second->bytes.size() <= static_cast<std::size_t>(cap)) {
    EXPECT_EQ(n->outcap, cap);
  }
}

}  // namespace
}  // namespace video
