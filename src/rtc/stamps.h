// Pacing helpers of a video track.
//
// Presentation times of the pictures written to a video track: the first picture starts at the
// given time, each later one advances by its predecessor's duration (the real time between the
// two writes), and by at least one tick of the 90 kHz RTP clock, so that every picture gets an
// RTP time stamp of its own and the RTP clock follows the wall clock across a still screen.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

namespace rtc {

class SampleClock {
 public:
  // The smallest step between two pictures' times: 1/90,000 s, rounded up, so that the RTP time
  // stamps (times scaled to the 90 kHz clock, truncated) differ as well.
  static constexpr std::int64_t kTickNs = (1000000000 + 89999) / 90000;

  // The time for the next picture. `start` is used for the first picture only; `sinceLast` is
  // the time since the previous picture was written.
  std::int64_t next(std::int64_t start, std::chrono::nanoseconds sinceLast) {
    last_ = last_ ? *last_ + std::max<std::int64_t>(sinceLast.count(), kTickNs) : start;
    return *last_;
  }

  bool started() const { return last_.has_value(); }

 private:
  std::optional<std::int64_t> last_;
};

// A token bucket over the bits that go out for one track: the media always passes (and may
// leave the bucket in debt), a retransmission passes only while the bucket holds its bits.
// Without a rate everything passes.
class SendBudget {
 public:
  static constexpr std::int64_t kBurstMs = 100;  // how much unused rate may be saved up

  void setRate(std::int64_t bitsPerSecond) { rate_ = std::max<std::int64_t>(bitsPerSecond, 0); }

  // `bits` leave at `nowNs`; false when a retransmission does not fit.
  bool take(std::int64_t bits, bool retransmission, std::int64_t nowNs) {
    if (rate_ <= 0) return true;
    if (have_) {
      const std::int64_t dt = std::clamp<std::int64_t>(nowNs - lastNs_, 0, 1000000000);
      tokens_ = std::min(tokens_ + rate_ * dt / 1000000000, rate_ * kBurstMs / 1000);
    } else {
      tokens_ = rate_ * kBurstMs / 1000;
      have_ = true;
    }
    lastNs_ = nowNs;
    if (retransmission && tokens_ < bits) return false;
    tokens_ = std::max(tokens_ - bits, -rate_);  // at most a second in debt
    return true;
  }

 private:
  std::int64_t rate_ = 0;
  std::int64_t tokens_ = 0;
  std::int64_t lastNs_ = 0;
  bool have_ = false;
};

}  // namespace rtc
