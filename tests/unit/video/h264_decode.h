// Decodes an H.264 Annex B stream with libavcodec, for checking what the encoders produce.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace testvideo {

struct picture {
  int w = 0, h = 0;
  std::vector<std::uint8_t> luma;  // w * h
};

class h264Decoder {
 public:
  h264Decoder();
  ~h264Decoder();
  bool ok() const;
  // Feeds one encoded picture; returns the pictures that came out (usually one).
  std::vector<picture> decode(const std::vector<std::uint8_t>& annexB);

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

// PSNR of b against a (same size), in dB; 99 for identical planes.
double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);

}  // namespace testvideo
