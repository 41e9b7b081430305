#include "util/event.h"

namespace util {

bool Event::raise() {
  std::lock_guard hk(hookMu_);
  std::list<std::function<void()>> hooks;
  {
    std::lock_guard lk(mu_);
    if (raised_) return false;
    raised_ = true;
    hooks.swap(hooks_);
    cv_.notify_all();
  }
  for (auto& h : hooks) h();
  return true;
}

bool Event::raised() const { return raised_.load(); }

void Event::wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return raised_.load(); });
}

bool Event::waitFor(Duration timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return raised_.load(); });
}

bool Event::waitEither(const Event& other, Duration timeout) const {
  EventHook hook(&other, [this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return raised_.load() || other.raised(); });
}

std::optional<Event::Hook> Event::subscribe(std::function<void()> fn) const {
  {
    std::lock_guard lk(mu_);
    if (!raised_) return hooks_.insert(hooks_.end(), std::move(fn));
  }
  fn();
  return std::nullopt;
}

void Event::unsubscribe(Hook h) const {
  std::lock_guard hk(hookMu_);
  std::lock_guard lk(mu_);
  if (!raised_) hooks_.erase(h);
}

EventHook::EventHook(const Event* ev, std::function<void()> fn) : ev_(ev) {
  if (ev_) hook_ = ev_->subscribe(std::move(fn));
}

EventHook::~EventHook() {
  if (ev_ && hook_) ev_->unsubscribe(*hook_);
}

}  // namespace util
