// The worker pool under the MinGW C++ runtime, where a wait that misses its wake-up sleeps for
// good (its std::atomic::wait has no futex underneath).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "util/pool.h"

namespace util {
namespace {

// Calls one after the other whose worker job ends about when the caller's spin gives up and it
// goes to sleep: every call returns. A lost wake-up leaves a call hanging, which the watchdog
// reports (the hung thread cannot be joined, so the program ends there).
TEST(WindowsPool, CallsReturnWhenTheLastJobEndsAsTheCallerSleeps) {
  WorkerPool pool(1);
  std::atomic<int> calls{0};
  std::atomic<bool> finished{false};
  std::thread caller([&] {
    for (int i = 0; i < 10000; ++i) {
      // 0.8 to 1.2 ms around the caller's 1 ms spin.
      const auto busy = std::chrono::microseconds(800 + (i * 37) % 400);
      pool.run(2, [&](int j) {
        if (j == 0) return;
        const auto until = std::chrono::steady_clock::now() + busy;
        while (std::chrono::steady_clock::now() < until) {
        }
      });
      calls.fetch_add(1);
    }
    finished = true;
  });
  int last = -1;
  for (int idle = 0; !finished.load();) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int now = calls.load();
    idle = now == last ? idle + 1 : 0;
    last = now;
    if (idle >= 50) {
      std::fprintf(stderr, "a pool call did not return (after %d calls)\n", now);
      std::fflush(stderr);
      std::_Exit(1);
    }
  }
  caller.join();
  EXPECT_EQ(calls.load(), 10000);
}

}  // namespace
}  // namespace util
