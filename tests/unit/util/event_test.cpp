#include "util/event.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

namespace {

TEST(Event, RaiseOnceAndWait) {
  util::Event e;
  EXPECT_FALSE(e.waitFor(1ms));
  EXPECT_TRUE(e.raise());
  EXPECT_FALSE(e.raise());
  EXPECT_TRUE(e.raised());
  e.wait();
}

TEST(Event, WaitEitherWakesOnOther) {
  util::Event a, b;
  std::thread t([&] {
    std::this_thread::sleep_for(5ms);
    b.raise();
  });
  EXPECT_TRUE(a.waitEither(b, 5s));
  t.join();
}

TEST(Chan, BoundedPushGivesUpOnCancel) {
  util::Chan<int> c(1);
  util::Event cancel;
  EXPECT_TRUE(c.push(1, &cancel));
  EXPECT_FALSE(c.tryPush(2));
  std::thread t([&] {
    std::this_thread::sleep_for(5ms);
    cancel.raise();
  });
  EXPECT_FALSE(c.push(3, &cancel));
  t.join();
  EXPECT_EQ(c.tryPop(), 1);
  EXPECT_FALSE(c.tryPop());
}

TEST(Chan, PopForTimesOutAndCancels) {
  util::Chan<int> c(2);
  EXPECT_FALSE(c.popFor(2ms));
  util::Event cancel;
  cancel.raise();
  EXPECT_FALSE(c.pop(&cancel));
  c.tryPush(4);
  EXPECT_EQ(c.pop(&cancel), 4);  // a queued value wins over cancellation
}

TEST(Chan, HandsValuesAcrossThreads) {
  util::Chan<int> c(4);
  std::thread t([&] {
    for (int i = 0; i < 1000; i++) c.push(i);
  });
  long sum = 0;
  for (int i = 0; i < 1000; i++) sum += *c.pop();
  t.join();
  EXPECT_EQ(sum, 999 * 1000 / 2);
}

}  // namespace
