#include "platform/desktop.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/desktop_backend.h"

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
  static JobQueue* q = [] {
    auto* jq = new JobQueue;  // lives for the process
    std::thread([jq] {
      for (;;) {
        std::unique_lock lk(jq->mu);
        jq->cv.wait(lk, [&] { return jq->job != nullptr && !jq->taken; });
        jq->taken = true;
        const auto* job = jq->job;
        lk.unlock();
        syncInputDesktop();
        (*job)();
        lk.lock();
        jq->job = nullptr;
        jq->cv.notify_all();
      }
    }).detach();
    return jq;
  }();
  return *q;
}

}  // namespace

void runOnDesktop(const std::function<void()>& job) {
  JobQueue& q = queue();
  std::lock_guard turn(q.callers);
  std::unique_lock lk(q.mu);
  q.job = &job;
  q.taken = false;
  q.cv.notify_all();
  q.cv.wait(lk, [&] { return q.job == nullptr; });
}

}  // namespace platform
