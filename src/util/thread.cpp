#include "util/thread.h"

#include <pthread.h>

#include <atomic>
#include <exception>
#include <memory>
#include <system_error>

namespace util {
namespace {
std::atomic<bool> refused{false};
}

bool detail::threadStartsRefused() { return refused.load(std::memory_order_relaxed); }
void refuseThreadStartsForTest(bool on) { refused = on; }

namespace {

void* runJob(void* p) {
  std::unique_ptr<detail::Job> job(static_cast<detail::Job*>(p));
  // As with std::thread: an exception that leaves the task ends the program.
  try {
    job->run();
  } catch (...) {
    std::terminate();
  }
  return nullptr;
}

Failure threadError(int e) { return fail(std::error_code(e, std::generic_category()).message()); }

}  // namespace

Result<void> detail::startDetachedJob(std::unique_ptr<Job> job) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr)) return threadError(e);
  int e = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  if (e == 0) e = pthread_create(&t, &attr, runJob, job.get());
  pthread_attr_destroy(&attr);
  if (e) return threadError(e);
  (void)job.release();  // the thread's now
  return Result<void>();
}

}  // namespace util
