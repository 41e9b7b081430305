// Starting threads without letting a resource shortage end the program: std::thread reports a
// failed start by throwing, and here it becomes an error value with the system's text.
#pragma once

#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "util/result.h"

namespace util {

namespace detail {
bool threadStartsRefused();

struct Job {
  virtual ~Job() = default;
  virtual void run() = 0;
};
template <class F>
struct JobOf final : Job {
  explicit JobOf(F&& f) : fn(std::move(f)) {}
  explicit JobOf(const F& f) : fn(f) {}
  void run() override { fn(); }
  F fn;
};
// Runs the job on a thread created detached; the thread owns the job.
Result<void> startDetachedJob(std::unique_ptr<Job> job);
}  // namespace detail

// Tests: while on, every start fails as when the system has no thread left to give.
void refuseThreadStartsForTest(bool on);

// Starts `fn` on a thread of its own.
template <class F>
Result<std::thread> startThread(F&& fn) {
  if (detail::threadStartsRefused())
    return fail(std::make_error_code(std::errc::resource_unavailable_try_again).message());
  try {
    return std::thread(std::forward<F>(fn));
  } catch (const std::system_error& e) {
    return fail(e.code().message());
  } catch (const std::bad_alloc&) {
    return fail(std::make_error_code(std::errc::not_enough_memory).message());
  }
}

// The same for a task that nobody waits for. (Result<void>, not Status: the X11 headers define
// Status as a macro.) The thread is created detached rather than detached once started: with
// MinGW's POSIX threads, a thread detached before it has begun to run may never run at all
// (seen under Wine as about one start in 500 lost when many programs run at once).
template <class F>
Result<void> startDetached(F&& fn) {
  if (detail::threadStartsRefused())
    return fail(std::make_error_code(std::errc::resource_unavailable_try_again).message());
  std::unique_ptr<detail::Job> job;
  try {
    job = std::make_unique<detail::JobOf<std::decay_t<F>>>(std::forward<F>(fn));
  } catch (const std::bad_alloc&) {
    return fail(std::make_error_code(std::errc::not_enough_memory).message());
  }
  return detail::startDetachedJob(std::move(job));
}

}  // namespace util
