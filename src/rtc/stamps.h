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
// leave the bucket in debt), a retransmission passes while the bucket holds its bits, or else
// while the repairs earned by the media cover it: every media bit earns a third of a bit of
// repair. Without that share a path that loses packets at random, with the media held at the
// lowest rate above an estimate that is lower still, gets no repairs at all, and every lost
// packet freezes the picture until a key frame. A third covers what such a path needs at 20 %
// loss each way (a quarter of the media is asked for again, counting the requests and answers
// that are lost too), and the rate asked of the encoder already leaves room for it.
// Without a rate everything passes.
class SendBudget {
 public:
  static constexpr std::int64_t kBurstMs = 100;    // how much unused rate may be saved up
  static constexpr std::int64_t kRepairShare = 3;  // one repair bit per this many media bits
  static constexpr std::int64_t kRepairMs = 250;   // how much repair may be saved up, in rate

  // Rates above kMaxRate (an estimate that means "no limit") count as kMaxRate, which keeps the
  // arithmetic below within 64 bits.
  static constexpr std::int64_t kMaxRate = 1000000000;

  void setRate(std::int64_t bitsPerSecond) {
    rate_ = std::clamp<std::int64_t>(bitsPerSecond, 0, kMaxRate);
  }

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
    if (!retransmission) {
      repair_ = std::min(repair_ + bits / kRepairShare, rate_ * kRepairMs / 1000);
    } else if (tokens_ < bits) {
      if (repair_ < bits) return false;
      repair_ -= bits;
    }
    tokens_ = std::max(tokens_ - bits, -rate_);  // at most a second in debt
    return true;
  }

 private:
  std::int64_t rate_ = 0;
  std::int64_t tokens_ = 0;
  std::int64_t repair_ = 0;  // repair bits earned by the media, not yet used
  std::int64_t lastNs_ = 0;
  bool have_ = false;
};

}  // namespace rtc
