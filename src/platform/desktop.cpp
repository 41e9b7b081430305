#include "platform/desktop.h"

#include <condition_variable>
#include <mutex>

#include "platform/desktop_backend.h"
#include "util/thread.h"

namespace platform {
namespace {

// An unbuffered hand-over: a caller waits until the thread has taken its job, and then
// until the job has run.
struct JobQueue {
  std::mutex mu;
  std::condition_variable cv;
  const std::function<void()>* job = nullptr;
  bool taken = false;
  std::mutex callers;  // one hand-over at a time, in arrival order of the lock
};

JobQueue& queue() {
  static JobQueue* q = new JobQueue;  // lives for the process
  return *q;
}

// Starts the desktop thread unless it runs; false when the system cannot start one now.
bool ensureThread(JobQueue& jq) {
  static bool running = false;  // guarded by jq.callers
  if (running) return true;
  running = util::startDetached([q = &jq] {
              for (;;) {
                std::unique_lock lk(q->mu);
                q->cv.wait(lk, [&] { return q->job != nullptr && !q->taken; });
                q->taken = true;
                const auto* job = q->job;
                lk.unlock();
                syncInputDesktop();
                (*job)();
                lk.lock();
                q->job = nullptr;
                q->cv.notify_all();
              }
            }).ok();
  return running;
}

}  // namespace

void runOnDesktop(const std::function<void()>& job) {
  JobQueue& q = queue();
  std::lock_guard turn(q.callers);
  if (!ensureThread(q)) {
    // No thread to be had: the job runs here, still one at a time; the next call tries again.
    syncInputDesktop();
    job();
    return;
  }
  std::unique_lock lk(q.mu);
  q.job = &job;
  q.taken = false;
  q.cv.notify_all();
  q.cv.wait(lk, [&] { return q.job == nullptr; });
}

}  // namespace platform
