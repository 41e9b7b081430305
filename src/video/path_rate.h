// A ceiling on the encoder's bit rate from what the path carries now, on top of the loss rule
// of rate.h: the viewer's own estimate of the rate that reaches it (REMB, sent by browsers that
// watch the packets' delay grow as a queue on the path fills), from the first time it falls,
// or more where a probe found the path to carry more (see probe()), less what retransmissions
// take from the same path; and the rate the track's packets are paced at. Without an estimate
// there is no ceiling and no pacing, and the loss rule alone decides.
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
    if (falls) {
      engaged_ = true;
      stopProbing(now);
    }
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
    if (probe_ > 0) backOff(now);  // the path dropped what a probe added
    prune(now);
    nacks_.emplace_back(now, static_cast<std::int64_t>(std::min<std::uint64_t>(packets, 1u << 20)));
  }

  // A round trip measured from a reception report: our sender report's way there, which it
  // began `age` ago, and the report's way back. A queue on the path (the round trip more than
  // kQueue above the shortest one seen) ends a probe; a probe's step stands once a report on a
  // sender report sent at least kReportAfter after the step shows none.
  void roundTrip(std::chrono::microseconds rtt, std::chrono::microseconds age,
                 clock::time_point now) {
    if (!haveBase_ || rtt < base_) {
      // A queue still draining keeps lowering the shortest round trip: no probing until it
      // has held for a while.
      if (!haveBase_ || base_ - rtt > kQueue / 4) baseAt_ = now;
      base_ = rtt;
      haveBase_ = true;
    }
    if (rtt - base_ > kQueue) {
      if (probe_ > 0) backOff(now);
      return;
    }
    if (probe_ > 0 && !stepOk_ && now - age >= stepAt_ + kReportAfter) {
      stepOk_ = true;
      confirmed_ = probe_;
    }
  }

  // The rate to pace the track's packets at (0 for none). Under the ceiling, kPaceEngagedPercent
  // of what the path carries (the estimate, or what a probe found): a little above it, so that
  // an ordinary picture is not held back much longer than the path itself would hold it, while
  // a key frame many times the size of the path's queue reaches it spread out. Before the
  // ceiling, kPaceFactorPercent of the estimate: the first pictures do not wait for a low
  // estimate (it follows what arrived, little on a still screen), yet a page of text that
  // appears at once does not reach a slow path in one burst larger than its queue. Never below
  // that share of the lowest rate the encoder is asked for: the encoder does not go under it,
  // so pacing slower would only hold its pictures back for ever longer (an estimate that fell
  // under it on a path that loses packets at random did, and the picture stopped).
  static constexpr std::int64_t kPaceFactorPercent = 250;
  static constexpr std::int64_t kPaceEngagedPercent = 125;
  std::int64_t pacing(clock::time_point now) {
    if (!have_ || now - at_ >= kStale) return 0;
    if (!engaged_) return std::max(last_, minBitrate) * kPaceFactorPercent / 100;
    probe(now);
    return std::max({last_, probe_, minBitrate}) * kPaceEngagedPercent / 100;
  }

  // True once the viewer's estimate became a ceiling.
  bool estimated() const { return engaged_; }

  // The most the encoder may be asked for at `now`; 0 for no ceiling.
  std::int64_t ceiling(clock::time_point now) {
    prune(now);
    if (!engaged_ || now - at_ >= kStale) return 0;
    probe(now);
    std::int64_t packets = 0;
    for (const auto& n : nacks_) packets += n.second;
    const std::int64_t resent = packets * kPacketBits * std::chrono::seconds(1) / kWindow;
    return std::max(minBitrate, std::max(last_, probe_) * kSharePercent / 100 - resent);
  }

  // The rate to ask of the encoder: the loss rule's `rate` under the ceiling.
  std::int64_t limit(std::int64_t rate, clock::time_point now) {
    const std::int64_t c = ceiling(now);
    return c > 0 ? std::min(rate, c) : rate;
  }

 private:
  // Probing for more than the viewer's estimate. The estimate climbs a few per cent a second
  // only, which after a cap is lifted leaves the picture blurred for tens of seconds. And it
  // does not fall while we send more than it (its fall takes the lower of itself and what
  // arrived), so it cannot tell a probe that went too far. The round trips of the reception
  // reports can: a queue on the path lengthens them. So, once the estimate has not fallen for
  // kQuiet, the round trips have a floor that held for kBaseHeld (a queue that is still
  // draining keeps lowering it) and the pictures use most of the ceiling (there is something to
  // learn), the ceiling is raised by kFirstStepPercent, then by kStepPercent every kStep as
  // long as a report on a sender report sent after the step shows no queue (the round trip
  // within kQueue of the floor). A queue or a loss takes the probe back to kBackOffPercent of
  // its last step that showed none; a fall of the estimate ends it. Either way the next step
  // waits kQuiet.
  static constexpr std::chrono::milliseconds kQuiet{2000};
  static constexpr std::chrono::milliseconds kStep{300};
  static constexpr std::int64_t kFirstStepPercent = 115;
  static constexpr std::int64_t kStepPercent = 140;
  static constexpr std::int64_t kBackOffPercent = 85;
  static constexpr std::int64_t kBusyPercent = 70;
  static constexpr std::int64_t kMaxProbe = 200000000;
  static constexpr std::chrono::milliseconds kQueue{20};
  static constexpr std::chrono::seconds kBaseHeld{1};
  // A shortest round trip above this is a queue that has stood since the first report (a
  // modem's queue filled before the estimate set a ceiling): no probing on top of it, the
  // estimate's ceiling drains it first.
  static constexpr std::chrono::milliseconds kMaxBase{250};
  static constexpr std::chrono::milliseconds kReportAfter{50};

  void probe(clock::time_point now) {
    if (now < probeAt_ || (probe_ > 0 && !stepOk_) || !haveBase_ || now - baseAt_ < kBaseHeld ||
        base_ > kMaxBase)
      return;
    probeAt_ = now + kStep;
    prune(now);
    std::int64_t bytes = 0;
    for (const auto& b : sent_) bytes += b.second;
    const std::int64_t used = bytes * 8 * std::chrono::seconds(1) / kWindow;
    const std::int64_t current = std::max(last_, probe_);
    if (used * 100 * 100 < current * kSharePercent * kBusyPercent) return;
    probe_ = std::min(current * (probe_ > 0 ? kStepPercent : kFirstStepPercent) / 100, kMaxProbe);
    stepAt_ = now;
    stepOk_ = false;
  }

  void stopProbing(clock::time_point now) {
    probe_ = confirmed_ = 0;
    probeAt_ = now + kQuiet;
  }

  // A probe's last step was too much: back to below the last step that showed no queue (the
  // viewer's own estimate, which follows what arrived, rules again if that is higher).
  void backOff(clock::time_point now) {
    probe_ = confirmed_ = confirmed_ * kBackOffPercent / 100;
    probeAt_ = now + kQuiet;
  }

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
  std::int64_t last_ = 0;       // the viewer's latest estimate
  std::int64_t probe_ = 0;      // the probed rate above it, 0 for none
  bool stepOk_ = false;         // a report after the probe's last step showed no queue
  clock::time_point stepAt_{};  // when it was taken
  std::int64_t confirmed_ = 0;  // the last step that showed no queue
  bool haveBase_ = false;
  std::chrono::microseconds base_{0};  // the shortest round trip seen: the path without a queue
  clock::time_point baseAt_{};         // when it last fell by more than a little
  clock::time_point probeAt_{};        // when the probe may take its next step
  clock::time_point at_{};             // when it came
  std::deque<std::pair<clock::time_point, std::int64_t>> nacks_;
  std::deque<std::pair<clock::time_point, std::int64_t>> sent_;  // picture sizes in bytes
};

}  // namespace video
