#include "util/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace util {
namespace {

// Every job runs exactly once across many back-to-back calls of varying sizes, also when more
// jobs than threads and when a caller returns while workers still hold tokens of older calls.
TEST(Pool, EveryJobOnceAcrossBackToBackCalls) {
  WorkerPool pool(4);
  for (int round = 0; round < 300; ++round) {
    const int n = 1 + round % 17;
    std::vector<std::atomic<int>> hits(static_cast<std::size_t>(n));
    pool.run(n, [&](int i) { hits[static_cast<std::size_t>(i)].fetch_add(1); });
    for (int i = 0; i < n; ++i) ASSERT_EQ(hits[static_cast<std::size_t>(i)].load(), 1) << n;
  }
}

// The caller runs a share of its own call: with the workers all kept busy by another call, a
// second call still finishes, on the caller's thread.
TEST(Pool, CallerRunsJobsWhenWorkersAreBusy) {
  WorkerPool pool(2);
  std::atomic<bool> release{false};
  std::atomic<int> blocked{0};
  std::thread other([&] {
    pool.run(3, [&](int) {
      blocked.fetch_add(1);
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  });
  while (blocked.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto me = std::this_thread::get_id();
  std::atomic<int> mine{0};
  pool.run(4, [&](int) {
    if (std::this_thread::get_id() == me) mine.fetch_add(1);
  });
  EXPECT_EQ(mine.load(), 4);
  release = true;
  other.join();
}

// The caller returns only once the slowest job has finished, also past its spin.
TEST(Pool, WaitsForTheSlowestJob) {
  WorkerPool pool(3);
  std::atomic<int> done{0};
  pool.run(4, [&](int i) {
    if (i == 3) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    done.fetch_add(1);
  });
  EXPECT_EQ(done.load(), 4);
}

// The counters tell how many workers took part in a call: four jobs that each wait until all
// four have started need the caller and all three workers. A call of one job runs inline and
// is not counted.
TEST(Pool, CountsTheWorkersThatRanAJob) {
  WorkerPool pool(3);
  pool.run(1, [](int) {});
  EXPECT_EQ(pool.stats().calls, 0u);
  for (int round = 1; round <= 3; ++round) {
    std::atomic<int> started{0};
    pool.run(4, [&](int) {
      started.fetch_add(1);
      while (started.load() < 4) std::this_thread::yield();
    });
    EXPECT_EQ(pool.stats().calls, static_cast<std::uint64_t>(round));
    EXPECT_EQ(pool.stats().helpers, static_cast<std::uint64_t>(3 * round));
  }
}

// Destroying a pool stops its workers, whether idle, just used, or never used.
TEST(Pool, ShutsDown) {
  for (int threads : {0, 1, 8}) {
    { WorkerPool idle(threads); }
    WorkerPool used(threads);
    std::atomic<int> sum{0};
    used.run(16, [&](int i) { sum.fetch_add(i); });
    EXPECT_EQ(sum.load(), 120);
  }
}

}  // namespace
}  // namespace util
