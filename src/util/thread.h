// Starting threads without letting a resource shortage end the program: std::thread reports a
// failed start by throwing, and here it becomes an error value with the system's text.
#pragma once

#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "util/result.h"

namespace util {

namespace detail {
bool threadStartsRefused();
}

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
// Status as a macro.)
template <class F>
Result<void> startDetached(F&& fn) {
  auto t = startThread(std::forward<F>(fn));
  if (!t) return fail(t.error());
  t->detach();
  return Result<void>();
}

}  // namespace util
