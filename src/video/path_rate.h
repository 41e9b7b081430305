// A ceiling on the encoder's bit rate from what the path carries now, on top of the loss rule
// of rate.h: the viewer's own estimate of the rate that reaches it (REMB, sent by browsers that
// watch the packets' delay grow as a queue on the path fills), from the first time it falls,
// less what retransmissions take from the same path. Without an estimate
// there is no ceiling and the loss rule alone decides.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

#include "video/rate.h"

namespace video {

class pathRate {
 public:
  using clock = std::chrono::steady_clock;

  // Of the estimate, the share the encoder may use: the rest covers the packets' headers and
  // the encoder's overshoot on a sudden change.
  static constexpr std::int64_t kSharePercent = 85;
  // An estimate older than this is no longer trusted (browsers repeat theirs every second).
  static constexpr std::chrono::seconds kStale{5};
  // Retransmissions are counted over this window, each as one full packet.
  static constexpr std::chrono::seconds kWindow{1};
  static constexpr std::int64_t kPacketBits = 1200 * 8;
  static constexpr std::int64_t kDropPercent = 97;
  // The viewer's estimate. It becomes a ceiling once it first falls (by more than 3 %): until
  // then it only follows what arrived, which says little on a screen that was still. A fall
  // while we send less than the estimate says nothing about the path either: a receiver's
  // estimate drifts down towards what arrives while the screen is still (and then climbs back
  // a few per cent a second), so such a fall neither sets a ceiling nor lowers one that is set.
  void estimate(std::uint64_t bitsPerSecond, clock::time_point now) {
    const auto r = static_cast<std::int64_t>(
        std::min<std::uint64_t>(bitsPerSecond, static_cast<std::uint64_t>(INT64_MAX / 100)));
    if (have_ && now - at_ >= kStale) engaged_ = false;
    const bool falls = have_ && r * 100 < last_ * kDropPercent;
    at_ = now;
    if (falls && appLimited(r, now)) {
      if (!engaged_) last_ = r;  // followed, so that the climb back is no fall either
      return;
    }
    if (falls) engaged_ = true;
    last_ = r;
    have_ = true;
  }

  // What the track sent: each picture's size as it is written.
  void sent(std::uint64_t bytes, clock::time_point now) {
    fed_ = true;
    prune(now);
    sent_.emplace_back(now, static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, 1u << 30)));
  }

  void retransmissions(std::uint64_t packets, clock::time_point now) {
    prune(now);
    nacks_.emplace_back(now, static_cast<std::int64_t>(std::min<std::uint64_t>(packets, 1u << 20)));
  }

  // The viewer's estimate while it holds (0 for none): what the path carries, retransmissions
  // included.
  std::int64_t carried(clock::time_point now) const {
    return engaged_ && now - at_ < kStale ? last_ : 0;
  }

  // True once the viewer's estimate became a ceiling.
  bool estimated() const { return engaged_; }

  // The most the encoder may be asked for at `now`; 0 for no ceiling.
  std::int64_t ceiling(clock::time_point now) {
    prune(now);
    if (!engaged_ || now - at_ >= kStale) return 0;
    std::int64_t packets = 0;
    for (const auto& n : nacks_) packets += n.second;
    const std::int64_t resent = packets * kPacketBits * std::chrono::seconds(1) / kWindow;
    return std::max(minBitrate, last_ * kSharePercent / 100 - resent);
  }

  // The rate to ask of the encoder: the loss rule's `rate` under the ceiling.
  std::int64_t limit(std::int64_t rate, clock::time_point now) {
    const std::int64_t c = ceiling(now);
    return c > 0 ? std::min(rate, c) : rate;
  }

 private:
  void prune(clock::time_point now) {
    while (!nacks_.empty() && now - nacks_.front().first >= kWindow) nacks_.pop_front();
    while (!sent_.empty() && now - sent_.front().first >= kWindow) sent_.pop_front();
  }

  // True when the last window's pictures came to less than `estimate` (only once pictures are
  // reported at all).
  bool appLimited(std::int64_t estimate, clock::time_point now) {
    if (!fed_) return false;
    prune(now);
    std::int64_t bytes = 0;
    for (const auto& b : sent_) bytes += b.second;
    return bytes * 8 * std::chrono::seconds(1) / kWindow < estimate;
  }

  bool have_ = false, engaged_ = false, fed_ = false;
  std::int64_t last_ = 0;   // the viewer's latest estimate
  clock::time_point at_{};  // when it came
  std::deque<std::pair<clock::time_point, std::int64_t>> nacks_;
  std::deque<std::pair<clock::time_point, std::int64_t>> sent_;  // picture sizes in bytes
};

}  // namespace video
