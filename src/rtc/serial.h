// A callback thread: runs posted jobs one after another, in order. Used by both
// implementations so that no user callback runs on a thread of the WebRTC library or on the
// thread that closes a peer connection.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace rtc {

class Serial {
 public:
  // A paused queue holds its jobs until resume().
  explicit Serial(bool paused = false) : st_(std::make_shared<State>()) {
    st_->paused = paused;
    th_ = std::thread([st = st_] { run(*st); });
  }
  ~Serial() { stop(); }
  Serial(const Serial&) = delete;
  Serial& operator=(const Serial&) = delete;

  void post(std::function<void()> fn) {
    std::lock_guard lk(st_->mu);
    if (st_->stopping) return;
    st_->q.push_back(std::move(fn));
    st_->cv.notify_all();
  }

  void resume() {
    std::lock_guard lk(st_->mu);
    st_->paused = false;
    st_->cv.notify_all();
  }

  bool onThread() const { return std::this_thread::get_id() == th_.get_id(); }

  // Waits until everything posted so far has run (returns at once on the queue's own thread).
  void idle() {
    if (onThread()) return;
    std::unique_lock lk(st_->mu);
    st_->cv.wait(lk, [&] { return (st_->q.empty() && !st_->running) || st_->stopped; });
  }

  // Runs what is queued, then ends the thread; waits for that unless called on the thread
  // itself (which then finishes on its own).
  void stop() {
    {
      std::lock_guard lk(st_->mu);
      st_->stopping = true;
      st_->paused = false;
      st_->cv.notify_all();
    }
    if (!th_.joinable()) return;
    if (onThread())
      th_.detach();
    else
      th_.join();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> q;
    bool paused = false, running = false, stopping = false, stopped = false;
  };

  static void run(State& st) {
    std::unique_lock lk(st.mu);
    for (;;) {
      st.cv.wait(lk, [&] { return (!st.q.empty() && !st.paused) || st.stopping; });
      if (st.q.empty()) break;
      auto fn = std::move(st.q.front());
      st.q.pop_front();
      st.running = true;
      lk.unlock();
      fn();
      fn = nullptr;  // captured objects go before the next job
      lk.lock();
      st.running = false;
      st.cv.notify_all();
    }
    st.stopped = true;
    st.cv.notify_all();
  }

  std::shared_ptr<State> st_;
  std::thread th_;
};

}  // namespace rtc
