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

}  // namespace rtc
