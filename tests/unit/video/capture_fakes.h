// A scripted screen and a recording "screen" channel for the capture loop and tile stream tests.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/rtc.h"
#include "video/capture.h"
#include "video/context.h"

namespace capfake {

// A frame of the rectangle's size, every pixel `rgb` (in BGRA order), its buffer from `pool`.
inline video::Frame solidFrame(int w, int h, std::uint32_t rgb,
                               const std::shared_ptr<video::framePool>& pool = nullptr) {
  video::Frame f;
  const std::size_t len = static_cast<std::size_t>(w) * h * 4;
  if (pool) {
    f.Pix = pool->get(len);
    f.pool = pool;
  } else {
    f.Pix = video::PixBuf(len);
  }
  for (std::size_t i = 0; i < len; i += 4) {
    f.Pix[i] = rgb & 0xff;
    f.Pix[i + 1] = (rgb >> 8) & 0xff;
    f.Pix[i + 2] = (rgb >> 16) & 0xff;
    f.Pix[i + 3] = 0;
  }
  f.Stride = w * 4;
  f.W = w;
  f.H = h;
  f.BGRA = true;
  return f;
}

class scriptedFast : public video::fastCapturer {
 public:
  // grab(timeoutMs) scripts every Grab.
  using GrabFn = std::function<util::Result<std::optional<video::Frame>>(int)>;
  scriptedFast(GrabFn grab, std::shared_ptr<std::atomic<int>> closes)
      : grab_(std::move(grab)), closes_(std::move(closes)) {}
  ~scriptedFast() override { Close(); }
  void Close() override {
    if (!closed_) ++*closes_;
    closed_ = true;
  }
  util::Result<std::optional<video::Frame>> Grab(int timeoutMs) override {
    return grab_(timeoutMs);
  }
  std::string Name() const override { return "scripted fast"; }

 private:
  GrabFn grab_;
  std::shared_ptr<std::atomic<int>> closes_;
  bool closed_ = false;
};

class scriptedScreen : public video::screenSource {
 public:
  std::mutex mu;
  video::MonitorList mons;
  // Default copy: a black frame of the rectangle's size. Default open: fails.
  std::function<util::Result<video::Frame>(const video::MonitorRect&)> copyFn;
  std::function<util::Result<video::fastCapturerPtr>(const video::MonitorRect&)> openFn;
  std::atomic<int> copies{0};
  std::atomic<int> opens{0};
  std::vector<video::MonitorRect> copied;  // under mu

  video::MonitorListPtr monitors() override {
    std::lock_guard lk(mu);
    return std::make_shared<const video::MonitorList>(mons);
  }
  util::Result<video::fastCapturerPtr> openFast(const video::MonitorRect& r) override {
    ++opens;
    std::function<util::Result<video::fastCapturerPtr>(const video::MonitorRect&)> fn;
    {
      std::lock_guard lk(mu);
      fn = openFn;
    }
    if (!fn) return util::fail("desktop duplication: scripted (0x80004005)");
    return fn(r);
  }
  util::Result<video::Frame> copy(const video::MonitorRect& r) override {
    ++copies;
    std::function<util::Result<video::Frame>(const video::MonitorRect&)> fn;
    {
      std::lock_guard lk(mu);
      copied.push_back(r);
      fn = copyFn;
    }
    if (fn) return fn(r);
    return solidFrame(r.width(), r.height(), 0);
  }
};

class recordingChannel : public rtc::DataChannel {
 public:
  std::string label() const override { return "screen"; }
  rtc::ChannelState readyState() const override { return state; }
  std::uint64_t bufferedAmount() const override { return buffered; }
  util::Status sendText(std::string_view) override { return util::fail("text on screen"); }
  util::Status sendBinary(std::string_view b) override {
    std::lock_guard lk(mu);
    if (failFrom >= 0 && static_cast<int>(sent.size()) >= failFrom) return util::fail("closed");
    sent.emplace_back(b);
    return util::ok();
  }
  void close() override { state = rtc::ChannelState::Closed; }
  void onOpen(std::function<void()>) override {}
  void onMessage(std::function<void(std::string, bool)>) override {}
  void onClose(std::function<void()>) override {}

  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return std::exchange(sent, {});
  }

  std::atomic<rtc::ChannelState> state{rtc::ChannelState::Open};
  std::atomic<std::uint64_t> buffered{0};
  int failFrom = -1;  // sends fail once this many messages were sent
  std::mutex mu;
  std::vector<std::string> sent;
};

// A session for the loops: settings, lock and closed signal.
struct session {
  std::mutex mu;
  video::Settings settings;
  util::Event closed;
  video::SessionLink link() {
    video::SessionLink l;
    l.mu = &mu;
    l.settings = &settings;
    l.closed = &closed;
    l.id = "test";
    return l;
  }
};

}  // namespace capfake
