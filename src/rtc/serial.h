// A callback thread: runs posted jobs one after another, in order. Used by both
// implementations so that no user callback runs on a thread of the WebRTC library or on the
// thread that closes a peer connection.
//
// Jobs that carry data (a channel's messages) count against a bound: while the bytes waiting
// exceed it, the poster waits for room, which holds back the transport that delivers them.
// The wait is itself bounded, so that a poster the running job waits for cannot deadlock it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "util/thread.h"

namespace rtc {

class Serial {
 public:
  // A channel's messages waiting for delivery, in bytes, before posters are held back.
  static constexpr std::size_t kDefaultBound = std::size_t{8} << 20;
  // The longest a poster waits for room before its job is queued anyway.
  static constexpr std::chrono::milliseconds kMaxWait{2000};

  // A paused queue holds its jobs until resume().
  explicit Serial(bool paused = false, std::size_t bound = kDefaultBound)
      : st_(std::make_shared<State>()) {
    st_->paused = paused;
    st_->bound = bound;
    std::lock_guard lk(st_->mu);
    ensureThread();
  }
  ~Serial() { stop(); }
  Serial(const Serial&) = delete;
  Serial& operator=(const Serial&) = delete;

  // Posts a job; `bytes` is the size of the data it delivers (0: it does not count).
  void post(std::function<void()> fn, std::size_t bytes = 0) {
    std::unique_lock lk(st_->mu);
    if (st_->stopping) return;
    if (bytes > 0 && st_->bound > 0 && !st_->paused && !onThread()) {
      // Room for it, or an empty queue (a single large message always goes in).
      st_->cv.wait_for(lk, kMaxWait, [&] {
        return st_->stopping || st_->released || st_->paused || st_->queued == 0 ||
               st_->queued + bytes <= st_->bound;
      });
      if (st_->stopping) return;
    }
    st_->q.push_back({std::move(fn), bytes});
    st_->queued += bytes;
    ensureThread();
    st_->cv.notify_all();
  }

  void resume() {
    std::lock_guard lk(st_->mu);
    st_->paused = false;
    st_->cv.notify_all();
  }

  // Posters no longer wait for room (the consumer is going away).
  void release() {
    std::lock_guard lk(st_->mu);
    st_->released = true;
    st_->cv.notify_all();
  }

  // Bytes of data waiting for delivery.
  std::size_t queuedBytes() const {
    std::lock_guard lk(st_->mu);
    return st_->queued;
  }

  bool onThread() const { return std::this_thread::get_id() == threadId_.load(); }

  // Waits until everything posted so far has run (returns at once on the queue's own thread).
  void idle() {
    if (onThread()) return;
    std::unique_lock lk(st_->mu);
    if (!ensureThread()) {
      drainHere(lk);
      return;
    }
    st_->cv.wait(lk, [&] { return (st_->q.empty() && !st_->running) || st_->stopped; });
  }

  // Runs what is queued, then ends the thread; waits for that unless called on the thread
  // itself (which then finishes on its own).
  void stop() {
    {
      std::unique_lock lk(st_->mu);
      st_->stopping = true;
      st_->paused = false;
      st_->cv.notify_all();
      if (!th_.joinable()) {
        // No thread could be started: what is queued runs here. Unless this is the queue's
        // own thread, stopped before (and let go) and now ending the queue from a job: it
        // finishes the queue itself, and waiting for the running job would wait for itself.
        if (!onThread()) drainHere(lk);
        return;
      }
    }
    if (onThread())
      th_.detach();
    else
      th_.join();
  }

 private:
  struct Job {
    std::function<void()> fn;
    std::size_t bytes = 0;
  };
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Job> q;
    std::size_t queued = 0, bound = 0;
    bool paused = false, running = false, stopping = false, stopped = false, released = false;
  };

  // With st_->mu held: starts the thread unless it runs; false when the system gives none now
  // (the jobs wait for a later post, idle or stop).
  bool ensureThread() {
    if (th_.joinable()) return true;
    if (st_->stopping || st_->stopped) return false;
    auto t = util::startThread([st = st_] { run(*st); });
    if (!t) return false;
    threadId_.store(t->get_id());
    th_ = std::move(*t);
    return true;
  }

  // Without a thread: runs the queued jobs on the caller, in order.
  void drainHere(std::unique_lock<std::mutex>& lk) {
    for (;;) {
      st_->cv.wait(lk, [&] { return !st_->running; });
      if (st_->q.empty()) break;
      Job j = std::move(st_->q.front());
      st_->q.pop_front();
      st_->queued -= j.bytes;
      st_->running = true;
      lk.unlock();
      j.fn();
      j.fn = nullptr;
      lk.lock();
      st_->running = false;
      st_->cv.notify_all();
    }
    if (st_->stopping) st_->stopped = true;
    st_->cv.notify_all();
  }

  static void run(State& st) {
    std::unique_lock lk(st.mu);
    for (;;) {
      st.cv.wait(lk, [&] { return (!st.q.empty() && !st.paused) || st.stopping; });
      if (st.q.empty()) break;
      Job j = std::move(st.q.front());
      st.q.pop_front();
      st.running = true;
      lk.unlock();
      j.fn();
      j.fn = nullptr;  // captured objects go before the next job
      lk.lock();
      st.queued -= j.bytes;  // counted until delivered: the consumer's pace holds posters back
      st.running = false;
      st.cv.notify_all();
    }
    st.stopped = true;
    st.cv.notify_all();
  }

  std::shared_ptr<State> st_;
  std::thread th_;
  std::atomic<std::thread::id> threadId_{};
};

}  // namespace rtc
