// The process-wide monitor list: rectangles of the active displays in virtual-screen pixels,
// in enumeration order, cached for 2 s. The position in the list is the monitor number used
// everywhere else; an index outside the list means monitor 0.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/screen.h"

namespace video {

// left, top inclusive; right, bottom exclusive; virtual-screen pixels.
using MonitorRect = platform::ScreenRect;

using MonitorList = std::vector<MonitorRect>;
// Shared, read-only list; never modified after it is published.
using MonitorListPtr = std::shared_ptr<const MonitorList>;

// The cache behind Monitors(). Tests make their own with a scripted enumeration and clock.
class monitorCache {
 public:
  using Enumerate = std::function<MonitorList()>;  // runs on the calling thread
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Timing {
    std::chrono::nanoseconds maxAge = std::chrono::seconds(2);
  };

  monitorCache(Enumerate enumerate, Clock clock, Timing timing);
  monitorCache(Enumerate enumerate, Clock clock) : monitorCache(enumerate, clock, Timing{}) {}

  // The cached list, re-enumerated when it is missing or at least maxAge old. The lock is held
  // for the whole call, so concurrent callers queue behind one enumeration.
  MonitorListPtr get();

 private:
  std::mutex mu;
  Enumerate enumerate_;
  Clock clock_;
  Timing timing_;
  MonitorListPtr list_;
  std::chrono::steady_clock::time_point taken_{};
};

// The monitor list of this machine (enumerated on the desktop thread). Never null; empty when
// no display is active.
MonitorListPtr Monitors();

// Replaces how the process-wide cache enumerates displays (the platform's screen facility by
// default); the function is run through the desktop thread.
void setMonitorEnumerator(std::function<MonitorList()> enumerate);

// Monitor `index` of `list`, or monitor 0 when the index is outside it; false when the list is
// empty.
bool monitorAt(const MonitorList& list, int index, MonitorRect* out);

// Once per process, before any monitor list is taken or screen captured: makes rectangles and
// captures physical pixels where the platform scales for DPI (nothing to do on X11). Further
// calls do nothing; Monitors() makes the first one itself if start-up did not.
void declareDpiAware();

}  // namespace video
