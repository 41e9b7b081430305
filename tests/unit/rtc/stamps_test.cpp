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

// Media always goes out; a retransmission while the bits sent recently leave room for it under
// the path's rate (1 Mbit/s here: 1,000 bits a millisecond, 100 ms saved up at most), or else
// while the repair the media earned (a third of its bits, 250 ms of the rate at most) covers it.
TEST(SendBudget, RetransmissionsWithinThePathsRateOrTheMediasRepairShare) {
  constexpr std::int64_t ms = 1000000;
  struct Step {
    std::int64_t atMs, bits;
    bool retransmission, sent;
  };
  const Step steps[] = {
      {0, 50000, true, true},        // 100,000 bits saved up at the start
      {0, 60000, true, false},       // 50,000 left: too few, and no repair earned yet
      {0, 300000, false, true},      // media: the bucket goes 250,000 into debt, 100,000 repair
      {100, 60000, true, true},      // 150,000 still owed: from the repair (40,000 left)
      {100, 60000, true, false},     // neither covers it
      {400, 9600, true, true},       // 90,000 to spare again: from the rate, the repair stays
      {5000, 200000, true, false},   // no more than 100 ms saved up, however long the pause
      {5000, 90000, true, true},     //
      {5000, 3000000, false, true},  // at most a second in debt, at most 250,000 of repair
      {5000, 250000, true, true},    //
      {5000, 1, true, false},        //
  };
  rtc::SendBudget b;
  EXPECT_TRUE(b.take(1000000, true, 0));  // no rate: everything goes
  b.setRate(1000000);
  for (const Step& s : steps)
    EXPECT_EQ(b.take(s.bits, s.retransmission, s.atMs * ms), s.sent) << s.atMs << " ms, " << s.bits;

  // A viewer's estimate of many exabits a second is no limit (and no overflow).
  rtc::SendBudget huge;
  huge.setRate(INT64_MAX / 100);
  EXPECT_TRUE(huge.take(1000000, false, 0));
  EXPECT_TRUE(huge.take(50000000, true, 1000 * ms));
}

// A lossy path whose estimate lies below the media (held at its lowest rate): the repairs that
// a fifth of the packets lost at random need still go out, and no more than a third of the
// media when every packet is asked for again.
TEST(SendBudget, MediaAboveTheEstimateStillGetsItsRepairs) {
  constexpr std::int64_t ms = 1000000, packet = 9600;
  struct Case {
    int everyNth;                // one retransmission asked for after every n-th media packet
    int minPercent, maxPercent;  // of the retransmissions asked for that go out
  };
  const Case cases[] = {{4, 100, 100}, {1, 30, 40}};
  for (const Case& c : cases) {
    rtc::SendBudget b;
    b.setRate(300000);
    int asked = 0, sent = 0;
    // 10 s of 400 kbit/s media: a packet every 24 ms.
    for (int i = 0; i < 417; i++) {
      const std::int64_t at = i * 24 * ms;
      EXPECT_TRUE(b.take(packet, false, at));
      if (i % c.everyNth == 0) {
        asked++;
        sent += b.take(packet, true, at + ms) ? 1 : 0;
      }
    }
    EXPECT_GE(sent * 100, asked * c.minPercent) << "every " << c.everyNth << ": " << sent;
    EXPECT_LE(sent * 100, asked * c.maxPercent) << "every " << c.everyNth << ": " << sent;
  }
}

}  // namespace
