// Detached tasks under the MinGW C++ runtime, where a thread detached before it has begun to run
// may never run (seen under Wine when many programs start threads at once).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "util/thread.h"

namespace util {
namespace {

// Bursts of tasks from several threads at once, each task a request's worth of work: every one
// runs. A lost start shows as a count that stops short.
TEST(WindowsThreads, EveryDetachedTaskRuns) {
  constexpr int kStarters = 8, kEach = 500;
  auto ran = std::make_shared<std::atomic<int>>(0);  // kept by the tasks: a late one may come
  std::atomic<int> failed{0};
  std::vector<std::thread> starters;
  for (int s = 0; s < kStarters; ++s)
    starters.emplace_back([&] {
      for (int i = 0; i < kEach; ++i)
        if (!startDetached([ran] { ran->fetch_add(1); })) failed.fetch_add(1);
    });
  for (auto& t : starters) t.join();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ran->load() + failed.load() < kStarters * kEach &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(ran->load(), kStarters * kEach);
}

}  // namespace
}  // namespace util
