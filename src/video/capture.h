// Screen capture for the video loops: the fast capturer (a monitor captured only when it
// changed, into pooled frames), the standard screen copy, and the screen source that bundles
// both with the monitor list so that tests can script what the loops see.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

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
};

// Opens the fast capturer for the monitor with these corners (bottom-right exclusive). Fails
// with "desktop duplication: " followed by the reason.
util::Result<fastCapturerPtr> newFastCapturer(Point topLeft, Point bottomRight,
                                              fastTiming timing = {});

// Copies a monitor rectangle with the standard screen copy (on the desktop thread). With a pool
// the pixels are borrowed from it; the byte order is the screen's own.
util::Result<Frame> standardCopy(const MonitorRect& r,
                                 const std::shared_ptr<framePool>& pool = nullptr);

// What the capture loop and the tile stream capture from. The real one is systemScreen().
class screenSource {
 public:
  virtual ~screenSource() = default;
  virtual MonitorListPtr monitors() = 0;
  virtual util::Result<fastCapturerPtr> openFast(const MonitorRect& r) = 0;
  virtual util::Result<Frame> copy(const MonitorRect& r) = 0;
};

// This machine's screen: Monitors(), newFastCapturer and standardCopy (into a pool of its own).
// Each call makes a new source, so that its pictures are freed with the loop that used it.
std::shared_ptr<screenSource> systemScreen();

}  // namespace video
