// The native OpenH264 layer: the encoder record and plain functions over it. The managed side
// (openH264) fills `yuv` and reads `out` directly.
#pragma once

#include <cstdint>

class ISVCEncoder;

extern "C" {

struct ov_enc {
  ISVCEncoder* enc;
  std::int32_t w;
  std::int32_t h;
  std::uint8_t* yuv;  // I420, w * h * 3 / 2 bytes
  std::uint8_t* out;  // the last encoded picture
  std::int32_t outcap;
};

ov_enc* ov_new(std::int32_t w, std::int32_t h, std::int32_t bitrate, float fps,
               std::int32_t threads);
// Bytes now in out; 0 for no output (a skipped picture leaves *key untouched); -1 on failure.
std::int32_t ov_encode_yuv(ov_enc* e, std::int64_t ts, std::int32_t* key);
// The same for an I420 picture of the record's size laid out like `yuv` but held by the caller
// (converted ahead of time); the library copies it in, nothing keeps the pointer.
std::int32_t ov_encode_planes(ov_enc* e, const std::uint8_t* yuv, std::int64_t ts,
                              std::int32_t* key);
void ov_set_rate(ov_enc* e, std::int32_t bitrate, float fps);
void ov_force_idr(ov_enc* e);
void ov_free(ov_enc* e);
}

namespace video {
class videoEncoder;
// The native record of a software encoder (for inspecting it in tests); none for any other
// encoder or after Close.
ov_enc* openH264Native(videoEncoder& e);
}  // namespace video
