// The hardware H.264 encoder: a Media Foundation encoder transform reached through its native
// layer (platform/mediafoundation.h). Every native call runs on one long-lived worker thread
// that owns the COM apartment and the Media Foundation start-up.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/mediafoundation.h"
#include "video/encoder.h"

namespace video {

// One thread that initialises itself with `init` once, on first use, and then runs the
// functions handed to it one at a time, in arrival order. The process has one (mfProcessWorker);
// tests make their own.
class mfWorker {
 public:
  explicit mfWorker(std::int32_t (*init)()) : init_(init) {}
  // Stops and joins the thread (the process-wide worker is never destroyed).
  ~mfWorker();
  mfWorker(const mfWorker&) = delete;
  mfWorker& operator=(const mfWorker&) = delete;

  // Runs fn on the worker thread and waits for it: false, without running it, when the thread
  // could not initialise (then and on every later call).
  bool run(const std::function<void()>& fn);

  // The worker thread's id once it started (for checks).
  std::thread::id threadId() const;

 private:
  struct job {
    const std::function<void()>* fn;
    bool done = false;
  };
  void loop();

  std::int32_t (*init_)();
  std::once_flag once_;
  bool ok_ = false;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<job*> queue_;
  bool stop_ = false;
  std::thread thread_;
};

// The worker of the process's own Media Foundation layer.
mfWorker& mfProcessWorker(const platform::mfLayer& layer);

// An encoder over `layer`, run on `worker`; both must outlive it. "media foundation
// unavailable" when the worker could not initialise, "hardware encoder: " followed by the
// layer's error text when no encoder could be opened.
util::Result<encoderPtr> newMFEncoder(mfWorker& worker, const platform::mfLayer& layer, int w,
                                      int h, int bitrate, float fps);

}  // namespace video
