/*
 * Checks that a pool's run hands out every index exactly once and returns only when all jobs are
 * done. Results are read straight after run with no further waiting, so an early return would show
 * up as a wrong count.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "util/pool.h"

namespace util {
namespace {

TEST(WorkerPool, RunsEveryJobOnceAndWaits) {
  WorkerPool pool(3);
  for (int n : {0, 1, 2, 3, 8, 100}) {
    std::vector<std::atomic<int>> hits(static_cast<std::size_t>(n));
    pool.run(n, [&](int i) { hits[static_cast<std::size_t>(i)]++; });
    for (int i = 0; i < n; ++i) EXPECT_EQ(hits[static_cast<std::size_t>(i)].load(), 1) << n;
  }
}

TEST(WorkerPool, UsesItsThreadsNotNewOnes) {
  WorkerPool pool(4);
  std::mutex mu;
  std::set<std::thread::id> ids;
  for (int round = 0; round < 50; ++round) {
    pool.run(8, [&](int) {
      // Keeps each job busy long enough for other threads to take some; otherwise one thread could
      // finish all eight and break the lower bound of two ids.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      std::lock_guard<std::mutex> lock(mu);
      ids.insert(std::this_thread::get_id());
    });
  }
  EXPECT_LE(ids.size(), 5u);  // four workers and the caller
  EXPECT_GE(ids.size(), 2u);
}

TEST(WorkerPool, ConcurrentAndNestedCallsFinish) {
  WorkerPool pool(2);
  std::atomic<int> total{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&] {
      for (int r = 0; r < 20; ++r) {
        // An outer job holds its thread while its inner run waits, so this finishes only if
        // progress doesn't depend on a free worker.
        pool.run(4, [&](int) { pool.run(3, [&](int) { total++; }); });
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(total.load(), 4 * 20 * 4 * 3);
}

TEST(WorkerPool, WorksWithoutWorkers) {
  WorkerPool pool(0);
  int sum = 0;
  pool.run(5, [&](int i) { sum += i; });
  EXPECT_EQ(sum, 10);
}

}  // namespace
}  // namespace util
