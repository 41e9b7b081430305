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

// Media always goes out; a retransmission only while the bits sent recently leave room for it
// under the path's rate (1 Mbit/s here: 1,000 bits a millisecond, 100 ms saved up at most).
TEST(SendBudget, RetransmissionsOnlyWithinThePathsRate) {
  constexpr std::int64_t ms = 1000000;
  struct Step {
    std::int64_t atMs, bits;
    bool retransmission, sent;
  };
  const Step steps[] = {
      {0, 50000, true, true},       // 100,000 bits saved up at the start
      {0, 60000, true, false},      // 50,000 left: too few
      {0, 400000, false, true},     // media: the bucket goes 350,000 into debt
      {200, 9600, true, false},     // 150,000 still owed
      {400, 9600, true, true},      // 50,000 to spare again
      {5000, 200000, true, false},  // no more than 100 ms saved up, however long the pause
      {5000, 90000, true, true},
  };
  rtc::SendBudget b;
  EXPECT_TRUE(b.take(1000000, true, 0));  // no rate: everything goes
  b.setRate(1000000);
  for (const Step& s : steps)
    EXPECT_EQ(b.take(s.bits, s.retransmission, s.atMs * ms), s.sent) << s.atMs << " ms, " << s.bits;
}

}  // namespace
