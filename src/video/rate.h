// Bit-rate rules of the H.264 track: the quality tiers, the target for a picture size, and the
// adjustment made for each RTCP reception report.
#pragma once

#include <algorithm>
#include <cstdint>

namespace video {

inline constexpr std::int64_t minBitrate = 300000;

// The bit rate a viewer's quality setting (20..95) asks for at 1920x1080.
inline std::int64_t qualityTier(int quality) {
  if (quality <= 45) return 1500000;
  if (quality <= 75) return 4000000;
  return 8000000;
}

// The target for a w x h picture: the tier scaled by the pixel count relative to 1920x1080
// (held between 1.0 and 2.5), and by 1.5 above 30 frames per second.
inline std::int64_t targetBitrate(std::int64_t tier, int w, int h, int fps) {
  double scale = static_cast<double>(w) * static_cast<double>(h) / 2073600.0;
  scale = std::clamp(scale, 1.0, 2.5);
  if (fps > 30) scale *= 1.5;
  return static_cast<std::int64_t>(scale * static_cast<double>(tier));
}

// The rate after one reception report block with this 8-bit fraction-lost value: down by a
// quarter above 8 % loss, up by 8 % below 2 %, held between 300,000 and the target.
inline std::int64_t rateAfterReport(std::int64_t rate, std::int64_t target, std::uint8_t lost) {
  double loss = static_cast<double>(lost) / 256.0;
  std::int64_t candidate = rate;
  if (loss > 0.08) {
    candidate = rate * 3 / 4;
  } else if (loss < 0.02) {
    candidate = rate * 108 / 100;
  }
  return std::min(target, std::max(candidate, minBitrate));
}

}  // namespace video
