// The remote pointer on the "screen" channel, beside the picture (which never shows it): the
// hot spot's position in the picture's pixels and the cursor's picture, sent when they change.
//
//   position (4): x:s16 y:s16 flags:8 (bit 0: visible)                      6 bytes
//   shape    (5): w:16 h:16 hotX:16 hotY:16 rgba[w*h*4]                      9 + w*h*4 bytes
//
// The position is the pointer's on the monitor the last geometry message describes, origin at
// its top-left; a pointer off that monitor, or hidden, is sent as not visible. A shape larger
// than 128 pixels on a side is scaled down to fit, keeping its aspect ratio and its hot spot.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cursor.h"
#include "rtc/rtc.h"
#include "video/context.h"
#include "video/monitors.h"

namespace video {

inline constexpr int maxCursorSide = 128;

struct cursorTiming {
  std::chrono::milliseconds poll{16};  // at most one position message per poll
};

std::string cursorPositionMessage(int x, int y, bool visible);
std::string cursorShapeMessage(const platform::CursorImage& img);
// The picture scaled down (area average) to fit maxSide x maxSide; unchanged when it fits.
platform::CursorImage fitCursor(const platform::CursorImage& img, int maxSide = maxCursorSide);

// What the screen loop announced in its last geometry message.
struct pictureGeometry {
  int w = 0, h = 0, mon = 0;
  friend bool operator==(const pictureGeometry&, const pictureGeometry&) = default;
};

// Handed from the screen loop to the pointer task: the latest geometry, and the end of the
// screen loop.
class screenGeometry {
 public:
  void set(const pictureGeometry& g);
  std::optional<pictureGeometry> get() const;
  void end();
  bool ended() const;

 private:
  mutable std::mutex mu_;
  std::optional<pictureGeometry> g_;
  bool ended_ = false;
};

// The send rule: after the first geometry, the shape and then the position once; later the
// shape whenever it changes (always before the next position) and the position whenever it
// or its visibility changes. A shape that cannot be read does not hold the position back.
class cursorFeed {
 public:
  // send: one binary message, false when the channel refused it. maxMessage: the largest
  // message the viewer takes (0: no limit); a shape that would not fit is scaled down further.
  cursorFeed(std::function<bool(std::string_view)> send, std::size_t maxMessage = 0);

  // One poll of the reader against the picture g of monitor rect `mon`; false when a message
  // could not be sent. A failed read of the state sends nothing; a failed read of the picture
  // is tried again at the next poll.
  bool poll(platform::CursorReader& reader, const pictureGeometry& g, const MonitorRect& mon);

 private:
  std::function<bool(std::string_view)> send_;
  int maxSide_ = maxCursorSide;
  std::optional<std::uint64_t> shape_;
  std::optional<std::string> pos_;  // the last position message sent
};

// The pointer task of a "screen" channel: polls the cursor on the desktop thread every
// timing.poll once `geo` holds a geometry, until the session closes, the channel is no longer
// open or the screen loop ends. Without a readable cursor it sends nothing and ends. `reader`:
// the system's cursor when null.
void cursorLoop(const SessionLink& link, const rtc::DataChannelPtr& screen,
                const screenGeometry& geo, const cursorTiming& timing = {},
                platform::CursorReaderPtr reader = nullptr);

}  // namespace video
