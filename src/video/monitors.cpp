#include "video/monitors.h"

#include <mutex>
#include <utility>

#include "platform/desktop.h"
#include "platform/dpi.h"
#include "platform/screen.h"

namespace video {

monitorCache::monitorCache(Enumerate enumerate, Clock clock, Timing timing)
    : enumerate_(std::move(enumerate)), clock_(std::move(clock)), timing_(timing) {}

MonitorListPtr monitorCache::get() {
  std::lock_guard<std::mutex> lock(mu);
  if (list_ && clock_() - taken_ < timing_.maxAge) return list_;
  auto fresh = std::make_shared<const MonitorList>(enumerate_ ? enumerate_() : MonitorList{});
  taken_ = clock_();
  list_ = std::move(fresh);
  return list_;
}

namespace {

std::mutex enumMu;
std::function<MonitorList()>& enumerator() {
  static std::function<MonitorList()> fn = platform::screenMonitors;
  return fn;
}

MonitorList enumerateOnDesktop() {
  std::function<MonitorList()> fn;
  {
    std::lock_guard<std::mutex> lock(enumMu);
    fn = enumerator();
  }
  MonitorList out;
  if (!fn) return out;
  platform::runOnDesktop([&] { out = fn(); });
  return out;
}

monitorCache& processCache() {
  static monitorCache cache(enumerateOnDesktop, [] { return std::chrono::steady_clock::now(); });
  return cache;
}

}  // namespace

MonitorListPtr Monitors() {
  declareDpiAware();
  return processCache().get();
}

void setMonitorEnumerator(std::function<MonitorList()> enumerate) {
  std::lock_guard<std::mutex> lock(enumMu);
  enumerator() = std::move(enumerate);
}

bool monitorAt(const MonitorList& list, int index, MonitorRect* out) {
  if (list.empty()) return false;
  if (index < 0 || static_cast<std::size_t>(index) >= list.size()) index = 0;
  *out = list[static_cast<std::size_t>(index)];
  return true;
}

void declareDpiAware() {
  static std::once_flag once;
  std::call_once(once, [] { platform::declareDpiAware(); });
}

}  // namespace video
