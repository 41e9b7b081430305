// Screen capture for the video loops: the fast capturer (a monitor captured only when it
// changed, into pooled frames), the standard screen copy, and the screen source that bundles
// both with the monitor list so that tests can script what the loops see.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"
#include "video/frame.h"
#include "video/monitors.h"

namespace video {

// Capture name of the standard screen copy, shown to the viewer.
inline constexpr const char* standardCopyName = "standard screen copy";

class fastCapturer {
 public:
  virtual ~fastCapturer() = default;
  // Frees the native capture; a second call does nothing. Frames already handed out stay valid.
  virtual void Close() = 0;
  // Waits up to timeoutMs for a change of the monitor and returns a new frame (BGRA, pooled),
  // no frame and no error when nothing changed, or "desktop duplication lost" / "desktop
  // duplication failed".
  virtual util::Result<std::optional<Frame>> Grab(int timeoutMs) = 0;
  virtual std::string Name() const = 0;
};

using fastCapturerPtr = std::unique_ptr<fastCapturer>;

struct Point {
  int x = 0;
  int y = 0;
};

struct fastTiming {
  std::chrono::nanoseconds reopenPause = std::chrono::milliseconds(20);
  std::chrono::nanoseconds pollStep = std::chrono::milliseconds(2);  // between looks in a Grab
};

// Opens the fast capturer for the monitor with these corners (bottom-right exclusive). Fails
// with "desktop duplication: " followed by the reason.
util::Result<fastCapturerPtr> newFastCapturer(Point topLeft, Point bottomRight,
                                              fastTiming timing = {});

// Copies a monitor rectangle with the standard screen copy (on the desktop thread). With a pool
// the pixels are borrowed from it; the byte order is the screen's own.
util::Result<Frame> standardCopy(const MonitorRect& r,
                                 const std::shared_ptr<framePool>& pool = nullptr);

// A capture of one monitor that keeps a picture of it and copies into it only what the screen
// reports as changed (X11: the damage of the root window).
class damageCapturer {
 public:
  virtual ~damageCapturer() = default;
  // Brings picture() up to date and lists the parts of it that may have changed since the last
  // call, in the picture's own coordinates (the first call: all of it; empty: nothing changed).
  // Fails with "desktop duplication lost" (the capture must be opened again) or "desktop
  // duplication failed".
  virtual util::Result<std::vector<MonitorRect>> Grab() = 0;
  // The kept picture (BGRA); valid, and unchanged, until the next Grab.
  virtual const Frame& picture() const = 0;
  // Waits up to timeout for something that may be a change (the next Grab tells); false when
  // the time ran out with nothing. One that cannot wait says at once that there may be one.
  virtual bool WaitChange(std::chrono::nanoseconds timeout) {
    (void)timeout;
    return true;
  }
};

using damageCapturerPtr = std::unique_ptr<damageCapturer>;

// Opens the damage-driven capture of the monitor rectangle; fails where the platform has none.
util::Result<damageCapturerPtr> newDamageCapturer(const MonitorRect& r);

// What the capture loop and the tile stream capture from. The real one is systemScreen().
class screenSource {
 public:
  virtual ~screenSource() = default;
  virtual MonitorListPtr monitors() = 0;
  virtual util::Result<fastCapturerPtr> openFast(const MonitorRect& r) = 0;
  virtual util::Result<Frame> copy(const MonitorRect& r) = 0;
  // The damage-driven capture, for a caller that keeps the picture across passes; where there
  // is none the caller copies the whole monitor each time.
  virtual util::Result<damageCapturerPtr> openDamage(const MonitorRect&) {
    return util::fail("no damage tracking");
  }
};

// This machine's screen: Monitors(), newFastCapturer, standardCopy (into a pool of its own) and
// newDamageCapturer.
// Each call makes a new source, so that its pictures are freed with the loop that used it.
std::shared_ptr<screenSource> systemScreen();

}  // namespace video
