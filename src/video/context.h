// What the screen loops (capture loop, video loop, tile stream) see of their session: the
// viewer-controlled settings, guarded by the session's lock, and the session's closed signal.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "rtc/rtc.h"
#include "util/event.h"
#include "util/json.h"

namespace video {

// Fields of the session guarded by the session lock. One-shot requests (full, wantIDR,
// rateDirty, monitorReset) are set by the viewer's messages or the RTCP reader and read and
// cleared together by the consuming loop.
struct Settings {
  int monitor = 0;
  int quality = 70;
  int fps = 20;
  bool full = false;
  bool wantIDR = false;
  bool rateDirty = false;
  bool monitorReset = false;
  std::int64_t vBitrate = 0;
  std::int64_t vTarget = 0;
  rtc::VideoTrackPtr track;
  std::string captureName;
};

struct SessionLink {
  std::mutex* mu = nullptr;      // the session lock
  Settings* settings = nullptr;  // guarded by *mu
  const util::Event* closed = nullptr;
  std::string id;  // the session identifier, for log lines
  // Writes one JSON message to the viewer on the "input" channel (dropped if it is not open).
  std::function<void(const util::Json&)> sendInput;
  // Keeps the session (which owns *mu, *settings and *closed) alive for as long as a task holds
  // this link.
  std::shared_ptr<const void> keepAlive;
  // Told the picture size and monitor after each geometry message on the "screen" channel.
  std::function<void(int w, int h, int mon)> onGeometry;
};

}  // namespace video
