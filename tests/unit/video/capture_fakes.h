// A scripted screen and a recording "screen" channel for the capture loop and tile stream tests.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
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

// A damage-driven capture of a scripted screen: each Grab asks `damage` what changed, and copies
// those rectangles (all of the screen on the first Grab) from `screen` into its own picture, so
// that pixels outside the damage stay as they were.
class scriptedDamage : public video::damageCapturer {
 public:
  using DamageFn = std::function<util::Result<std::vector<video::MonitorRect>>()>;
  scriptedDamage(const video::Frame* screen, DamageFn damage)
      : screen_(screen), damage_(std::move(damage)) {}
  util::Result<std::vector<video::MonitorRect>> Grab() override {
    auto d = damage_();
    if (!d.ok()) return d;
    if (pic_.W != screen_->W || pic_.H != screen_->H) {
      pic_ = solidFrame(screen_->W, screen_->H, 0);
      return std::vector<video::MonitorRect>{copyIn({0, 0, pic_.W, pic_.H})};
    }
    for (video::MonitorRect& r : d.value()) r = copyIn(r);
    return d;
  }
  const video::Frame& picture() const override { return pic_; }

 private:
  video::MonitorRect copyIn(video::MonitorRect r) {
    r = {std::max(r.left, 0), std::max(r.top, 0), std::min(r.right, pic_.W),
         std::min(r.bottom, pic_.H)};
    for (int y = r.top; y < r.bottom; ++y) {
      const std::size_t off = static_cast<std::size_t>(y) * pic_.Stride + 4u * r.left;
      std::memcpy(pic_.Pix.data() + off, screen_->Pix.data() + off, 4u * r.width());
    }
    return r;
  }
  const video::Frame* screen_;
  DamageFn damage_;
  video::Frame pic_;
};

class scriptedScreen : public video::screenSource {
 public:
  std::mutex mu;
  video::MonitorList mons;
  // Default copy: a black frame of the rectangle's size. Default open: fails.
  std::function<util::Result<video::Frame>(const video::MonitorRect&)> copyFn;
  std::function<util::Result<video::fastCapturerPtr>(const video::MonitorRect&)> openFn;
  // Default: no damage tracking.
  std::function<util::Result<video::damageCapturerPtr>(const video::MonitorRect&)> damageFn;
  std::atomic<int> copies{0};
  std::atomic<int> damageOpens{0};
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
  util::Result<video::damageCapturerPtr> openDamage(const video::MonitorRect& r) override {
    ++damageOpens;
    std::function<util::Result<video::damageCapturerPtr>(const video::MonitorRect&)> fn;
    {
      std::lock_guard lk(mu);
      fn = damageFn;
    }
    if (!fn) return util::fail("no damage tracking");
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
