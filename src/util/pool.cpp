#include "util/pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "util/thread.h"

namespace util {

namespace {

// How the caller sleeps until its call is done, and how workers sleep until a call comes:
// std::atomic::wait and std::counting_semaphore where the runtime builds them on a futex (they
// spin and yield briefly before sleeping, so a worker that has just finished is there for the
// next call without a trip through the kernel: a frame's conversion takes half the time of the
// condition-variable form). The MinGW runtime has no futex: its std::atomic::wait checks the
// value and then sleeps without holding the lock its notify takes, so a notify in between is
// lost and the sleeper sleeps for good (seen under Wine: a two-thread ping-pong on
// std::atomic<int>::wait stalls within 3 to 64,000 rounds); Windows builds use a mutex and a
// condition variable instead.
#if defined(_WIN32)
constexpr bool futexWait = false;
#else
constexpr bool futexWait = true;
#endif

// How long a caller whose own share is done keeps its processor while the last jobs of its call
// finish elsewhere. A sleeping caller on a busy machine waits for the scheduler to give it a
// processor back, often longer than the whole call; a short spin keeps it (1 ms cut
// the slow tail of 1080p conversion rounds on a busy machine well below what 200 us left). It only
// happens while the call's jobs are running, so an idle pool costs nothing.
constexpr auto callerSpin = std::chrono::microseconds(1000);

// How long a worker whose jobs are done looks for the next call before it sleeps, when calls
// come back to back (the last two started less than burstGap apart). A sleeping worker's
// processor halts; waking it again costs 70-100 us on this kind of virtual machine (and the
// caller 127 us to wake seven), two or three times a 1080p band, so calls in a row found the
// workers asleep and the caller did most bands itself (3 of 7 workers ran a band, median). Calls
// far apart (a frame every 33 ms) sleep at once as before: spinning would not reach the next call
// and only burns a processor.
constexpr auto workerSpin = std::chrono::microseconds(300);
constexpr auto burstGap = std::chrono::microseconds(2000);

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#else
  std::this_thread::yield();
#endif
}

struct batch {
  const std::function<void(int)>* job = nullptr;
  int n = 0;
  std::atomic<int> next{0};
  std::atomic<int> done{0};
  std::atomic<int> helpers{0};  // workers that ran at least one job
  // The caller's sleep once its spin is over, without a futex (see futexWait).
  std::mutex mu;
  std::condition_variable cv;

  // Claims and runs one job; false when none is left to claim. A worker passes its flag, which
  // counts it once among the call's helpers (before its first job can finish the call).
  bool runOne(bool* counted = nullptr) {
    int i = next.fetch_add(1, std::memory_order_relaxed);
    if (i >= n) return false;
    if (counted && !*counted) {
      *counted = true;
      helpers.fetch_add(1, std::memory_order_relaxed);
    }
    try {
      (*job)(i);
    } catch (...) {
    }
    if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == n) {
      if constexpr (futexWait) {
        done.notify_all();
      } else {
        std::lock_guard<std::mutex> lock(mu);
        cv.notify_all();
      }
    }
    return true;
  }

  bool claimable() const { return next.load(std::memory_order_relaxed) < n; }
  bool finished() const { return done.load(std::memory_order_acquire) == n; }

  // Waits until every job has finished: a bounded spin, then a sleep.
  void wait() {
    const auto until = std::chrono::steady_clock::now() + callerSpin;
    for (int spins = 0;; ++spins) {
      if (finished()) return;
      cpuRelax();
      if ((spins & 63) == 63 && std::chrono::steady_clock::now() >= until) break;
    }
    if constexpr (futexWait) {
      for (int d = done.load(std::memory_order_acquire); d != n;
           d = done.load(std::memory_order_acquire)) {
        done.wait(d, std::memory_order_acquire);
      }
    } else {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [this] { return finished(); });
    }
  }
};

}  // namespace

struct WorkerPool::impl {
  std::mutex mu;  // guards queue
  std::deque<std::shared_ptr<batch>> queue;
  // One token per worker a call wants woken; a call posts them all at once, so the workers are
  // woken once per call, not once per job: a semaphore, or without a futex (see futexWait) a
  // count under a mutex with a condition variable.
  std::counting_semaphore<> wake{0};
  std::mutex wakeMu;
  std::condition_variable wakeCv;
  std::ptrdiff_t tokens = 0;
  std::atomic<bool> stopping{false};
  std::vector<std::thread> workers;
  // Posts so far, which spinning workers watch; whether calls are coming back to back.
  std::atomic<std::uint64_t> posts{0};
  std::atomic<bool> burst{false};
  std::atomic<std::int64_t> lastCall{0};  // steady-clock nanoseconds
  std::atomic<std::uint64_t> calls{0}, helpers{0};

  // The tokens are there before `posts` moves, so a spinning worker that sees it move finds them.
  void post(std::ptrdiff_t k) {
    if constexpr (futexWait) {
      wake.release(k);
      posts.fetch_add(1, std::memory_order_release);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(wakeMu);
      tokens += k;
    }
    posts.fetch_add(1, std::memory_order_release);
    for (std::ptrdiff_t i = 0; i < k; ++i) wakeCv.notify_one();
  }

  bool tryAcquire() {
    if constexpr (futexWait) return wake.try_acquire();
    std::lock_guard<std::mutex> lock(wakeMu);
    if (tokens == 0) return false;
    --tokens;
    return true;
  }

  void acquire() {
    if (burst.load(std::memory_order_relaxed)) {
      // Tokens are taken, not just noticed: one left behind would wake a sleeper for nothing.
      std::uint64_t seen = posts.load(std::memory_order_acquire);
      if (tryAcquire()) return;
      const auto until = std::chrono::steady_clock::now() + workerSpin;
      for (int spins = 0;; ++spins) {
        cpuRelax();
        const std::uint64_t now = posts.load(std::memory_order_acquire);
        if (now != seen) {
          seen = now;
          if (tryAcquire()) return;
        }
        if ((spins & 63) == 63 && std::chrono::steady_clock::now() >= until) break;
      }
    }
    if constexpr (futexWait) {
      wake.acquire();
      return;
    }
    std::unique_lock<std::mutex> lock(wakeMu);
    wakeCv.wait(lock, [this] { return tokens > 0; });
    --tokens;
  }

  // The oldest call with jobs left to claim, dropping calls whose jobs are all claimed.
  std::shared_ptr<batch> take() {
    std::lock_guard<std::mutex> lock(mu);
    while (!queue.empty()) {
      if (queue.front()->claimable()) return queue.front();
      queue.pop_front();
    }
    return nullptr;
  }

  void work() {
    for (;;) {
      acquire();
      if (stopping.load(std::memory_order_acquire)) return;
      // Run jobs while any call has some left; a token posted by a call whose jobs another
      // thread took meanwhile finds nothing and goes back to sleep.
      while (std::shared_ptr<batch> b = take()) {
        bool counted = false;
        while (b->runOne(&counted)) {
        }
      }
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
  p_->stopping.store(true, std::memory_order_release);
  p_->post(static_cast<std::ptrdiff_t>(p_->workers.size()) + 1);
  for (auto& t : p_->workers) t.join();
}

int WorkerPool::threads() const { return static_cast<int>(p_->workers.size()); }

void WorkerPool::run(int n, const std::function<void(int)>& job) {
  if (n <= 0) return;
  if (n == 1 || p_->workers.empty()) {
    for (int i = 0; i < n; ++i) job(i);
    return;
  }
  const std::int64_t t = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
  const std::int64_t prev = p_->lastCall.exchange(t, std::memory_order_relaxed);
  p_->burst.store(t - prev < std::chrono::nanoseconds(burstGap).count(), std::memory_order_relaxed);
  auto b = std::make_shared<batch>();
  b->job = &job;
  b->n = n;
  {
    std::lock_guard<std::mutex> lock(p_->mu);
    p_->queue.push_back(b);
  }
  // The caller takes a share itself, so n - 1 workers are enough.
  p_->post(std::min(n - 1, threads()));
  while (b->runOne()) {
  }
  b->wait();
  p_->calls.fetch_add(1, std::memory_order_relaxed);
  p_->helpers.fetch_add(static_cast<std::uint64_t>(b->helpers.load(std::memory_order_relaxed)),
                        std::memory_order_relaxed);
}

WorkerPool::counters WorkerPool::stats() const {
  return {p_->calls.load(std::memory_order_relaxed), p_->helpers.load(std::memory_order_relaxed)};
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
