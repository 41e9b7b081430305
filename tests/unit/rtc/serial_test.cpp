#include "rtc/serial.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "util/event.h"
#include "util/thread.h"

using namespace std::chrono_literals;

// Data beyond the bound holds its poster back until the consumer has taken enough; a job
// without data, a released queue and a stopping one never wait.
TEST(Serial, DataBeyondTheBoundWaitsForTheConsumer) {
  rtc::Serial s(false, 100);
  util::Event go;
  std::atomic<int> ran{0};
  s.post(
      [&] {
        (void)go.waitFor(5s);
        ran++;
      },
      60);
  s.post([&] { ran++; });  // no data: never held back
  auto second = std::async(std::launch::async, [&] { s.post([&] { ran++; }, 60); });
  EXPECT_EQ(second.wait_for(150ms), std::future_status::timeout);
  EXPECT_EQ(s.queuedBytes(), 60u);
  go.raise();
  EXPECT_EQ(second.wait_for(1s), std::future_status::ready);
  s.idle();
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(s.queuedBytes(), 0u);

  // A single message larger than the bound still goes in when nothing waits.
  s.post([&] { ran++; }, 1000);
  s.idle();
  EXPECT_EQ(ran, 4);

  util::Event go2;
  s.post([&] { (void)go2.waitFor(5s); }, 100);
  auto held = std::async(std::launch::async, [&] { s.post([] {}, 10); });
  EXPECT_EQ(held.wait_for(100ms), std::future_status::timeout);
  s.release();
  EXPECT_EQ(held.wait_for(1s), std::future_status::ready);
  go2.raise();
}

// Without a thread to be had, jobs wait and run in order once one can be started, or on the
// caller of idle() or stop(): nothing is lost and nothing ends the program.
TEST(Serial, ARefusedThreadStartLosesNoJobs) {
  std::vector<int> order;
  util::refuseThreadStartsForTest(true);
  {
    rtc::Serial s;
    s.post([&] { order.push_back(1); });
    s.post([&] { order.push_back(2); }, 10);
    s.idle();  // runs them here
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    s.post([&] { order.push_back(3); });
    util::refuseThreadStartsForTest(false);
    s.post([&] { order.push_back(4); });  // starts the thread, which runs both
    s.idle();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  }
  util::refuseThreadStartsForTest(true);
  {
    rtc::Serial s;
    s.post([&] { order.push_back(5); });
    s.stop();
  }
  util::refuseThreadStartsForTest(false);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
}

// A queue stopped on its own thread and then destroyed there, by the last job that holds it
// (a peer connection closed from its own callback, then let go): the thread ends.
TEST(Serial, StoppedAndDestroyedOnItsOwnThread) {
  auto s = std::make_shared<rtc::Serial>();
  util::Event done;
  auto* raw = s.get();
  raw->post([s = std::move(s), &done]() mutable {
    s->stop();
    s.reset();  // the destructor stops it again, here
    done.raise();
  });
  EXPECT_TRUE(done.waitFor(2s)) << "the queue's thread waits for itself";
}
