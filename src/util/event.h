// One-shot signals and bounded queues: the task primitives every module shares.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace util {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// A signal raised once and never lowered. Any number of tasks may wait for it; others may
// subscribe a hook that runs when it is raised (used to wake waits on several things at once).
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Raises the signal; returns true for the call that raised it.
  bool raise();
  bool raised() const;
  void wait() const;
  // Returns true if the event was raised within the timeout.
  bool waitFor(Duration timeout) const;
  // Waits for this event or `other`; returns true if either was raised within the timeout.
  bool waitEither(const Event& other, Duration timeout) const;

  using Hook = std::list<std::function<void()>>::iterator;
  // Runs `fn` once when the event is raised (at once if already raised: then returns nullopt).
  std::optional<Hook> subscribe(std::function<void()> fn) const;
  void unsubscribe(Hook h) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // Held while hooks run, so that an unsubscribed hook is never running afterwards.
  mutable std::mutex hookMu_;
  mutable std::list<std::function<void()>> hooks_;
  std::atomic<bool> raised_{false};
};

// Subscribes to an event for the lifetime of the object.
class EventHook {
 public:
  EventHook(const Event* ev, std::function<void()> fn);
  ~EventHook();
  EventHook(const EventHook&) = delete;
  EventHook& operator=(const EventHook&) = delete;

 private:
  const Event* ev_;
  std::optional<Event::Hook> hook_;
};

// A bounded queue. Blocking operations give up when the `cancel` event (if any) is raised.
template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Waits for room; returns false (dropping the value) if `cancel` is raised first.
  bool push(T v, const Event* cancel = nullptr) {
    EventHook hook(cancel, [this] { wake(); });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return q_.size() < cap_ || (cancel && cancel->raised()); });
    if (q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }

  bool tryPush(T v) {
    std::lock_guard lk(mu_);
    if (q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }

  std::optional<T> tryPop() {
    std::lock_guard lk(mu_);
    return popLocked();
  }

  // Waits for a value; nullopt when `cancel` is raised first (a queued value still wins).
  std::optional<T> pop(const Event* cancel = nullptr) {
    EventHook hook(cancel, [this] { wake(); });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !q_.empty() || (cancel && cancel->raised()); });
    return popLocked();
  }

  // Waits up to `timeout` for a value; nullopt on time-out or cancellation.
  std::optional<T> popFor(Duration timeout, const Event* cancel = nullptr) {
    EventHook hook(cancel, [this] { wake(); });
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return !q_.empty() || (cancel && cancel->raised()); });
    return popLocked();
  }

  std::size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  std::size_t capacity() const { return cap_; }

 private:
  std::optional<T> popLocked() {
    if (q_.empty()) return std::nullopt;
    std::optional<T> v(std::move(q_.front()));
    q_.pop_front();
    cv_.notify_all();
    return v;
  }
  void wake() {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  const std::size_t cap_;
};

}  // namespace util
