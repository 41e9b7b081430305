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

// The schedule of one track's packets at the path's rate. Media waits its turn: each packet
// leaves once the ones before it have had their time at the rate, so that a large picture
// (a key frame of a page of text is many times what a modem's queue holds) goes out spread over
// its time instead of in one burst that the queue would drop. After a pause a little may leave
// at once (kBurstNs of the rate), so that a picture of ordinary size is not held back. A
// retransmission takes the link ahead of the waiting media and counts against the same rate:
// the media after it waits its time. Without a rate everything leaves at once. Times in
// nanoseconds of any steady clock.
class PacedSend {
 public:
  static constexpr std::int64_t kBurstNs = 250000000;  // 250 ms

  void setRate(std::int64_t bitsPerSecond) { rate_ = std::max<std::int64_t>(bitsPerSecond, 0); }
  std::int64_t rate() const { return rate_; }

  // When a media packet of `bits`, next in line at `nowNs`, may leave (not before `nowNs`).
  std::int64_t schedule(std::int64_t bits, std::int64_t nowNs) {
    if (rate_ <= 0) {
      free_ = nowNs;
      return nowNs;
    }
    const std::int64_t start = std::max(free_, nowNs - kBurstNs);
    free_ = start + duration(bits);
    return std::max(start, nowNs);
  }

  // A retransmission of `bits` leaving at `nowNs`, ahead of the waiting media: the media after
  // it waits its time.
  void retransmitted(std::int64_t bits, std::int64_t nowNs) {
    if (rate_ > 0) free_ = std::max(free_, nowNs - kBurstNs) + duration(bits);
  }

  // How long the packets scheduled so far still take to leave, from `nowNs`; `queuedBits` not
  // yet scheduled come on top.
  std::int64_t backlogNs(std::int64_t queuedBits, std::int64_t nowNs) const {
    if (rate_ <= 0) return 0;
    return std::max<std::int64_t>(free_ - nowNs, 0) + duration(queuedBits);
  }

 private:
  std::int64_t duration(std::int64_t bits) const {
    return static_cast<std::int64_t>(static_cast<double>(bits) * 1e9 / static_cast<double>(rate_));
  }

  std::int64_t rate_ = 0;
  std::int64_t free_ = 0;  // when the packets scheduled so far have all left
};

}  // namespace rtc
