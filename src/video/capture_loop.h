// The capture loop of a session with a video track: follows the chosen monitor, captures it with
// the fast capturer when that works (and with the standard copy otherwise, paced to the frame
// rate), and hands the newest frame to the video loop through a queue of one slot.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "util/event.h"
#include "video/capture.h"
#include "video/context.h"
#include "video/frame.h"

namespace video {

// What travels through the hand-off queue. Whoever takes it out owns (and releases) the frame.
struct capFrame {
  Frame f;
  int mon = 0;   // monitor shown, after range correction
  int mons = 0;  // number of monitors when it was taken
  bool gpu = false;
};

// The one-slot queue between the capture loop (only writer) and the video loop (only reader).
using handoffQueue = util::Chan<capFrame>;
inline std::unique_ptr<handoffQueue> newHandoffQueue() { return std::make_unique<handoffQueue>(1); }

struct captureTiming {
  std::chrono::nanoseconds noMonitorsPause = std::chrono::seconds(1);
  std::chrono::nanoseconds captureErrorPause = std::chrono::milliseconds(300);
  std::chrono::nanoseconds fastRetryAfter = std::chrono::seconds(30);
};

// Runs until the session's closed signal fires; then closes its capturer and releases any frame
// still waiting in the queue.
void captureLoop(const SessionLink& link, handoffQueue& q, bool debug);
void captureLoop(const SessionLink& link, handoffQueue& q, bool debug, screenSource& src,
                 const captureTiming& timing);

// Waits until one frame interval (1 s / fps, fps below 1 counting as 1) has passed since
// `start`, or until the session closes.
void pace(const SessionLink& link, std::chrono::steady_clock::time_point start, int fps);

// Stores the capture method's name for the viewer's status display (under the session lock).
void setCaptureName(const SessionLink& link, const std::string& name);

// The process-wide random, non-zero key of frame signatures and tile hashes.
std::uint64_t hashSeed();

// Keyed hash of rows 0, 4, 8, ... below `height`, `width` pixels of each.
std::uint64_t frameSignature(const Frame& f, int width, int height);

}  // namespace video
