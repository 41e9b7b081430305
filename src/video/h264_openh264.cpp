#include <wels/codec_api.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/environ.h"
#include "video/encoder.h"
#include "video/h264_native.h"
#include "video/yuv.h"

extern "C" {

ov_enc* ov_new(std::int32_t w, std::int32_t h, std::int32_t bitrate, float fps,
               std::int32_t threads) {
  auto* e = static_cast<ov_enc*>(std::calloc(1, sizeof(ov_enc)));
  if (!e) return nullptr;
  if (WelsCreateSVCEncoder(&e->enc) != 0 || !e->enc) {
    std::free(e);
    return nullptr;
  }
  SEncParamExt p;
  std::memset(&p, 0, sizeof(p));
  e->enc->GetDefaultParams(&p);
  const int t = std::max(threads, 1);
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = w;
  p.iPicHeight = h;
  p.iTargetBitrate = bitrate;
  p.iMaxBitrate = 2 * bitrate;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = fps;
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  SSpatialLayerConfig& l = p.sSpatialLayers[0];
  l.iVideoWidth = w;
  l.iVideoHeight = h;
  l.fFrameRate = fps;
  l.iSpatialBitrate = bitrate;
  l.iMaxSpatialBitrate = 2 * bitrate;
  l.uiProfileIdc = PRO_BASELINE;
  l.sSliceArgument.uiSliceMode = threads > 1 ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
  l.sSliceArgument.uiSliceNum = static_cast<unsigned int>(t);
  p.uiIntraPeriod = 0;
  p.iNumRefFrame = 1;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.bPrefixNalAddingCtrl = false;
  p.iEntropyCodingModeFlag = 0;
  p.bEnableFrameSkip = true;
  p.iMaxQp = 42;
  p.iMinQp = 12;
  p.bEnableLongTermReference = false;
  p.iMultipleThreadIdc = static_cast<unsigned short>(threads);
  p.bEnableDenoise = false;
  p.bEnableBackgroundDetection = false;
  p.bEnableAdaptiveQuant = false;
  p.bEnableSceneChangeDetect = true;
  if (e->enc->InitializeExt(&p) != 0) {
    WelsDestroySVCEncoder(e->enc);
    std::free(e);
    return nullptr;
  }
  int trace = WELS_LOG_ERROR;
  e->enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
  int format = videoFormatI420;
  e->enc->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  e->w = w;
  e->h = h;
  e->yuv = static_cast<std::uint8_t*>(
      std::malloc(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3 / 2));
  if (!e->yuv) {
    e->enc->Uninitialize();
    WelsDestroySVCEncoder(e->enc);
    std::free(e);
    return nullptr;
  }
  return e;
}

std::int32_t ov_encode_yuv(ov_enc* e, std::int64_t ts, std::int32_t* key) {
  return ov_encode_planes(e, e->yuv, ts, key);
}

std::int32_t ov_encode_planes(ov_enc* e, const std::uint8_t* yuv, std::int64_t ts,
                              std::int32_t* key) {
  const int w = e->w, h = e->h;
  // The source picture is only read by EncodeFrame (its type has no const pointers).
  auto* planes = const_cast<std::uint8_t*>(yuv);
  SSourcePicture pic;
  std::memset(&pic, 0, sizeof(pic));
  pic.iColorFormat = videoFormatI420;
  pic.iStride[0] = w;
  pic.iStride[1] = w / 2;
  pic.iStride[2] = w / 2;
  pic.iStride[3] = 0;
  pic.pData[0] = planes;
  pic.pData[1] = planes + static_cast<std::size_t>(w) * h;
  pic.pData[2] = pic.pData[1] + static_cast<std::size_t>(w / 2) * (h / 2);
  pic.pData[3] = nullptr;
  pic.iPicWidth = w;
  pic.iPicHeight = h;
  pic.uiTimeStamp = ts;
  SFrameBSInfo info;
  std::memset(&info, 0, sizeof(info));
  if (e->enc->EncodeFrame(&pic, &info) != 0) return -1;
  if (info.eFrameType == videoFrameTypeSkip) return 0;
  *key = info.eFrameType == videoFrameTypeIDR ? 1 : 0;
  std::int64_t total = 0;
  std::int64_t layerBytes[MAX_LAYER_NUM_OF_FRAME] = {};
  for (int i = 0; i < info.iLayerNum && i < MAX_LAYER_NUM_OF_FRAME; ++i) {
    const SLayerBSInfo& l = info.sLayerInfo[i];
    for (int n = 0; n < l.iNalCount; ++n) layerBytes[i] += l.pNalLengthInByte[n];
    total += layerBytes[i];
  }
  if (total <= 0) return 0;
  if (total > INT32_MAX / 2) return -1;
  if (e->outcap < total) {
    std::free(e->out);
    e->outcap = 0;
    e->out = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(2 * total)));
    if (!e->out) return -1;
    e->outcap = static_cast<std::int32_t>(2 * total);
  }
  std::size_t at = 0;
  for (int i = 0; i < info.iLayerNum && i < MAX_LAYER_NUM_OF_FRAME; ++i) {
    std::memcpy(e->out + at, info.sLayerInfo[i].pBsBuf, static_cast<std::size_t>(layerBytes[i]));
    at += static_cast<std::size_t>(layerBytes[i]);
  }
  return static_cast<std::int32_t>(total);
}

void ov_set_rate(ov_enc* e, std::int32_t bitrate, float fps) {
  SBitrateInfo b;
  b.iLayer = SPATIAL_LAYER_ALL;
  b.iBitrate = bitrate;
  e->enc->SetOption(ENCODER_OPTION_BITRATE, &b);
  SBitrateInfo m;
  m.iLayer = SPATIAL_LAYER_ALL;
  m.iBitrate = 2 * bitrate;
  e->enc->SetOption(ENCODER_OPTION_MAX_BITRATE, &m);
  float f = fps;
  e->enc->SetOption(ENCODER_OPTION_FRAME_RATE, &f);
}

void ov_force_idr(ov_enc* e) { e->enc->ForceIntraFrame(true); }

void ov_free(ov_enc* e) {
  if (!e) return;
  e->enc->Uninitialize();
  WelsDestroySVCEncoder(e->enc);
  std::free(e->yuv);
  std::free(e->out);
  std::free(e);
}

}  // extern "C"

namespace video {

namespace {

class openH264 final : public videoEncoder {
 public:
  openH264(ov_enc* e, int w, int h) : e_(e), w_(w), h_(h) {}
  ~openH264() override { Close(); }

  void Close() override {
    if (e_) {
      ov_free(e_);
      e_ = nullptr;
    }
  }

  util::Result<encoded> Encode(const Frame& f, std::int64_t ts) override {
    if (f.W < w_ || f.H < h_) return util::fail("frame smaller than encoder");
    std::uint8_t* y = e_->yuv;
    std::uint8_t* u = y + static_cast<std::size_t>(w_) * h_;
    std::uint8_t* v = u + static_cast<std::size_t>(w_ / 2) * (h_ / 2);
    convert420(f, w_, h_, y, w_, u, v, w_ / 2, false);
    std::int32_t key = 0;
    const std::int32_t n = ov_encode_yuv(e_, ts, &key);
    return result(n, key);
  }

  bool TakesI420() const override { return true; }
  util::Result<encoded> EncodeI420(const std::uint8_t* yuv, std::int64_t ts) override {
    std::int32_t key = 0;
    const std::int32_t n = ov_encode_planes(e_, yuv, ts, &key);
    return result(n, key);
  }

  void ForceIDR() override { ov_force_idr(e_); }
  bool Hardware() const override { return false; }
  std::string Name() const override { return "OpenH264 (software)"; }
  void SetRate(int bitrate, float fps) override {
    ov_set_rate(e_, bitrate, openH264FrameRate(fps));
  }
  std::pair<int, int> Size() const override { return {w_, h_}; }
  ov_enc* native() const { return e_; }

 private:
  util::Result<encoded> result(std::int32_t n, std::int32_t key) const {
    if (n < 0) return util::fail("encode failed");
    encoded out;
    if (n == 0) return out;
    out.bytes.assign(e_->out, e_->out + n);
    out.key = key != 0;
    return out;
  }

  ov_enc* e_;
  int w_;
  int h_;
};

std::mutex hwMu;
hwFactory& hwOverride() {
  static hwFactory f;
  return f;
}

}  // namespace

ov_enc* openH264Native(videoEncoder& e) {
  auto* o = dynamic_cast<openH264*>(&e);
  return o ? o->native() : nullptr;
}

void convertI420(const Frame& f, int w, int h, PixBuf& yuv) {
  yuv.resize(static_cast<std::size_t>(w) * h * 3 / 2);
  std::uint8_t* y = yuv.data();
  std::uint8_t* u = y + static_cast<std::size_t>(w) * h;
  std::uint8_t* v = u + static_cast<std::size_t>(w / 2) * (h / 2);
  convert420(f, w, h, y, w, u, v, w / 2, false);
}

float openH264FrameRate(float fps) { return fps > 60.0f ? 60.0f : fps; }

int openH264Threads(int processors) { return std::clamp(processors, 1, 4); }

util::Result<encoderPtr> newOpenH264(int w, int h, int bitrate, float fps) {
  int threads = openH264Threads(static_cast<int>(std::thread::hardware_concurrency()));
  ov_enc* e = ov_new(w, h, bitrate, openH264FrameRate(fps), threads);
  if (!e) return util::fail("openh264 init failed");
  return encoderPtr(std::make_unique<openH264>(e, w, h));
}

void setHWEncoderFactory(hwFactory f) {
  std::lock_guard<std::mutex> lock(hwMu);
  hwOverride() = std::move(f);
}

util::Result<encoderPtr> newVideoEncoder(int w, int h, int bitrate, float fps) {
  w &= ~1;
  h &= ~1;
  if (w < 16 || h < 16) return util::fail("frame too small");
  if (platform::getEnv("ORVANE_NO_HW").empty()) {
    hwFactory f;
    {
      std::lock_guard<std::mutex> lock(hwMu);
      f = hwOverride();
    }
    auto hw = f ? f(w, h, bitrate, fps) : newHWEncoder(w, h, bitrate, fps);
    if (hw.ok()) return std::move(hw).value();
  }
  return newOpenH264(w, h, bitrate, fps);
}

}  // namespace video
