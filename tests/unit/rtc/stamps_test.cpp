#include "rtc/stamps.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// RTP time stamp of a presentation time on the 90 kHz clock, as the payloader computes it.
std::int64_t rtpTime(std::int64_t ns) { return ns * 90000 / 1000000000; }

TEST(SampleClock, PicturesFollowTheirDurationsWithOneTickAtLeast) {
  struct Case {
    std::chrono::nanoseconds sinceLast;
    std::int64_t advance;  // of the presentation time, in nanoseconds
  };
  const Case cases[] = {
      {33ms, 33000000},  // a picture every frame interval
      {3s, 3000000000},  // after a still screen: the wall time, not a frame interval
      {0ns, 11112},      // written at once: one tick, so a time stamp of its own
      {1ns, 11112},      //
      {11112ns, 11112},  //
      {11113ns, 11113},  //
      {-5ms, 11112},     // a clock that stepped back cannot make time go backwards
  };
  rtc::SampleClock clock;
  std::int64_t t = clock.next(7000000000, 999ms);  // the first picture takes the start time
  EXPECT_EQ(t, 7000000000);
  for (const Case& c : cases) {
    std::int64_t next = clock.next(0, c.sinceLast);
    EXPECT_EQ(next - t, c.advance) << c.sinceLast.count() << " ns";
    EXPECT_GT(rtpTime(next), rtpTime(t)) << c.sinceLast.count() << " ns";
    t = next;
  }
}

}  // namespace

namespace {

// At 1 Mbit/s (10,000 bits are 10 ms, 250 ms may leave at once after a pause): the rest of a
// large picture follows at the rate, and a retransmission goes at once and delays the media
// after it by its own time.
TEST(PacedSend, MediaAndRetransmissionsAtThePathsRate) {
  constexpr std::int64_t ms = 1000000;
  rtc::PacedSend p;
  EXPECT_EQ(p.schedule(1000000, 7 * ms), 7 * ms);  // no rate: at once
  EXPECT_EQ(p.backlogNs(1000000, 7 * ms), 0);
  p.setRate(1000000);
  struct Step {
    std::int64_t atMs, bits;
    bool retransmission;
    std::int64_t leavesMs;  // media only
  };
  const Step steps[] = {
      {1000, 150000, false, 1000},  // after a pause: 250 ms of the rate at once
      {1000, 100000, false, 1000},
      {1000, 10000, false, 1000},  // then one every 10 ms
      {1000, 10000, false, 1010},
      {1000, 10000, true, 0},  // a retransmission: the media after it waits for it
      {1000, 10000, false, 1030},
      {1000, 200000, false, 1040},  // a large packet: the next one waits 200 ms for it
      {1000, 10000, false, 1240},
      {1300, 10000, false, 1300},  // caught up: at once
  };
  for (const Step& s : steps) {
    if (s.retransmission)
      p.retransmitted(s.bits, s.atMs * ms);
    else
      EXPECT_EQ(p.schedule(s.bits, s.atMs * ms), s.leavesMs * ms) << s.atMs << " ms, " << s.bits;
  }
  EXPECT_EQ(p.backlogNs(0, 1250 * ms), 10 * ms);
  EXPECT_EQ(p.backlogNs(50000, 1250 * ms), 60 * ms);  // waiting, not yet scheduled
  EXPECT_EQ(p.backlogNs(0, 1300 * ms), 0);
}

}  // namespace
