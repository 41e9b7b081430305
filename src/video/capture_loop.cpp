#include "video/capture_loop.h"

#define XXH_STATIC_LINKING_ONLY  // XXH3_state_t on the stack
#include <xxhash.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "util/log.h"

namespace video {
namespace {

using Clock = std::chrono::steady_clock;

std::chrono::nanoseconds frameInterval(int fps) {
  return std::chrono::nanoseconds(std::chrono::seconds(1)) / std::max(fps, 1);
}

// Offers the frame without waiting; an unconsumed frame in the slot is replaced (and released),
// so the video loop always finds the newest one.
void handOff(handoffQueue& q, capFrame cf) {
  if (std::optional<capFrame> old = q.tryPop()) old->f.Release();
  // Should the slot be refilled meanwhile, the value is dropped, which releases its frame.
  (void)q.tryPush(std::move(cf));
}

void drainQueue(handoffQueue& q) {
  while (std::optional<capFrame> old = q.tryPop()) old->f.Release();
}

}  // namespace

std::uint64_t hashSeed() {
  static const std::uint64_t seed = [] {
    std::random_device rd;
    std::uint64_t s = 0;
    while (s == 0) s = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    return s;
  }();
  return seed;
}

std::uint64_t frameSignature(const Frame& f, int width, int height) {
  XXH3_state_t st;
  XXH3_64bits_reset_withSeed(&st, hashSeed());
  // Bounds of what the frame really holds, so a bad size never reads past the pixels.
  width = std::clamp(width, 0, f.Stride / 4);
  height = std::clamp(height, 0, f.H);
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  for (int y = 0; y < height; y += 4) {
    const std::size_t off = static_cast<std::size_t>(y) * f.Stride;
    if (off + row > f.Pix.size()) break;
    XXH3_64bits_update(&st, f.Pix.data() + off, row);
  }
  return XXH3_64bits_digest(&st);
}

void pace(const SessionLink& link, Clock::time_point start, int fps) {
  const auto left = start + frameInterval(fps) - Clock::now();
  if (left <= Clock::duration::zero()) return;
  if (link.closed) {
    link.closed->waitFor(left);
  } else {
    std::this_thread::sleep_for(left);
  }
}

void setCaptureName(const SessionLink& link, const std::string& name) {
  std::lock_guard lk(*link.mu);
  link.settings->captureName = name;
}

void captureLoop(const SessionLink& link, handoffQueue& q, bool debug) {
  captureLoop(link, q, debug, *systemScreen(), captureTiming{});
}

void captureLoop(const SessionLink& link, handoffQueue& q, bool debug, screenSource& src,
                 const captureTiming& timing) {
  fastCapturerPtr cap;
  int capMon = -1;
  std::map<int, Clock::time_point> failedAt;
  auto closeCap = [&] {
    if (cap) cap->Close();
    cap.reset();
    capMon = -1;
  };
  auto closed = [&] { return link.closed && link.closed->raised(); };
  auto sleepFor = [&](std::chrono::nanoseconds d) {
    if (link.closed) {
      link.closed->waitFor(d);
    } else {
      std::this_thread::sleep_for(d);
    }
  };

  for (;;) {
    const Clock::time_point start = Clock::now();
    if (closed()) {
      closeCap();
      drainQueue(q);
      return;
    }
    int fps = 0, monitor = 0;
    {
      std::lock_guard lk(*link.mu);
      fps = link.settings->fps;
      monitor = link.settings->monitor;
    }
    MonitorListPtr mons = src.monitors();
    if (!mons || mons->empty()) {
      sleepFor(timing.noMonitorsPause);
      continue;
    }
    const int count = static_cast<int>(mons->size());
    if (monitor < 0 || monitor >= count) monitor = 0;
    const MonitorRect rect = (*mons)[static_cast<std::size_t>(monitor)];

    if (cap && capMon != monitor) closeCap();
    if (!cap) {
      auto it = failedAt.find(monitor);
      if (it == failedAt.end() || Clock::now() - it->second > timing.fastRetryAfter) {
        auto opened = src.openFast(rect);
        if (opened.ok()) {
          cap = std::move(opened.value());
          capMon = monitor;
          setCaptureName(link, cap->Name());
        } else {
          failedAt[monitor] = Clock::now();
          if (debug) util::log("video: fast capture unavailable: {}", opened.error().text());
        }
      }
    }

    if (cap) {
      const int ms = static_cast<int>(1000 / std::max(fps, 1));
      auto got = cap->Grab(ms);
      if (!got.ok()) {
        if (debug) util::log("video: gpu capture: {}", got.error().text());
        closeCap();
        failedAt[monitor] = Clock::now();
        continue;
      }
      if (!got->has_value()) continue;
      handOff(q, capFrame{std::move(**got), monitor, count, true});
      continue;  // the fast capturer waits for changes itself: no pacing
    }

    setCaptureName(link, standardCopyName);
    auto img = src.copy(rect);
    if (!img.ok()) {
      if (debug) util::log("video: capture: {}", img.error().text());
      sleepFor(timing.captureErrorPause);
      continue;
    }
    handOff(q, capFrame{std::move(img.value()), monitor, count, false});
    pace(link, start, fps);
  }
}

}  // namespace video
