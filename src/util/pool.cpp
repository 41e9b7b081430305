#include "util/pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "util/thread.h"

namespace util {

namespace {

struct batch {
  const std::function<void(int)>* job = nullptr;
  int n = 0;
  std::atomic<int> next{0};
  std::atomic<int> done{0};
  std::mutex mu;
  std::condition_variable cv;

  // Claims and runs one job; false when none is left to claim.
  bool runOne() {
    int i = next.fetch_add(1, std::memory_order_relaxed);
    if (i >= n) return false;
    try {
      (*job)(i);
    } catch (...) {
    }
    if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == n) {
      std::lock_guard<std::mutex> lock(mu);
      cv.notify_all();
    }
    return true;
  }
};

}  // namespace

struct WorkerPool::impl {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<batch>> queue;
  bool stopping = false;
  std::vector<std::thread> workers;

  void work() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return stopping || !queue.empty(); });
      if (stopping) return;
      std::shared_ptr<batch> b = queue.front();
      if (b->next.load(std::memory_order_relaxed) >= b->n) {
        queue.pop_front();
        continue;
      }
      lock.unlock();
      while (b->runOne()) {
      }
      lock.lock();
      if (!queue.empty() && queue.front() == b) queue.pop_front();
    }
  }
};

WorkerPool::WorkerPool(int threads) : p_(std::make_unique<impl>()) {
  // Fewer workers when the system gives fewer threads; with none, run() does the work itself.
  for (int i = 0; i < threads; ++i) {
    auto t = startThread([this] { p_->work(); });
    if (!t) break;
    p_->workers.push_back(std::move(*t));
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(p_->mu);
    p_->stopping = true;
  }
  p_->cv.notify_all();
  for (auto& t : p_->workers) t.join();
}

int WorkerPool::threads() const { return static_cast<int>(p_->workers.size()); }

void WorkerPool::run(int n, const std::function<void(int)>& job) {
  if (n <= 0) return;
  if (n == 1 || p_->workers.empty()) {
    for (int i = 0; i < n; ++i) job(i);
    return;
  }
  auto b = std::make_shared<batch>();
  b->job = &job;
  b->n = n;
  {
    std::lock_guard<std::mutex> lock(p_->mu);
    p_->queue.push_back(b);
  }
  if (n - 1 >= threads()) {
    p_->cv.notify_all();
  } else {
    for (int i = 0; i < n - 1; ++i) p_->cv.notify_one();
  }
  while (b->runOne()) {
  }
  std::unique_lock<std::mutex> lock(b->mu);
  b->cv.wait(lock, [&] { return b->done.load(std::memory_order_acquire) == n; });
}

WorkerPool& WorkerPool::shared() {
  // Never destroyed: detached session tasks may still use it while the process exits.
  static WorkerPool* pool = [] {
    unsigned hc = std::thread::hardware_concurrency();
    int n = std::clamp(static_cast<int>(hc), 1, 8);
    return new WorkerPool(n);
  }();
  return *pool;
}

}  // namespace util
