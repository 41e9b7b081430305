#include "video/capture_dda.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "platform/desktop.h"

namespace video {
namespace {

class ddaCapturer final : public fastCapturer {
 public:
  ddaCapturer(const platform::ddaLayer& layer, ovdda* d, fastTiming timing)
      : layer_(layer), d_(d), timing_(timing), pool_(std::make_shared<framePool>()) {}
  ~ddaCapturer() override { Close(); }

  void Close() override {
    if (!d_) return;
    ovdda* d = d_;
    platform::runOnDesktop([&] { layer_.close(d); });
    d_ = nullptr;
  }

  std::string Name() const override { return desktopDuplicationName; }

  // Looks without waiting on the desktop thread, so that input queued there is never held up
  // behind the wait; the wait itself is spent here, a poll step at a time.
  util::Result<std::optional<Frame>> Grab(int timeoutMs) override {
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (int lost = 0;;) {
      if (!d_) return util::fail("desktop duplication lost");
      std::int32_t r = platform::ddaFailed;
      std::int32_t w = 0, h = 0, imgW = 0, imgH = 0;
      PixBuf buf;
      platform::runOnDesktop([&] {
        layer_.size(d_, &w, &h);
        // An empty desktop image leaves nothing to copy into: reported as a failure.
        if (w <= 0 || h <= 0) return;
        buf = pool_->get(static_cast<std::size_t>(4) * w * h);
        r = layer_.grab(d_, 0, buf.data(), 4 * w, static_cast<std::int32_t>(buf.size()));
        if (r == platform::ddaCopied) layer_.size(d_, &imgW, &imgH);
      });
      if (r == platform::ddaCopied) {
        Frame f;
        f.Pix = std::move(buf);
        f.Stride = 4 * w;
        f.W = imgW;
        f.H = imgH;
        f.BGRA = true;
        f.pool = pool_;
        return std::optional<Frame>(std::move(f));
      }
      if (!buf.empty()) pool_->put(std::move(buf));
      if (r == platform::ddaNothing) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero()) return std::optional<Frame>();
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, timing_.pollStep));
        continue;
      }
      if (r != platform::ddaLost) return util::fail("desktop duplication failed");
      reopen();
      if (!d_) return util::fail("desktop duplication lost");
      // Lost twice in a row: nothing this time, the duplication is fresh again.
      if (++lost == 2) return std::optional<Frame>();
      std::this_thread::sleep_for(timing_.reopenPause);
    }
  }

 private:
  // The same monitor again, wherever a mode change or a turn has put its rectangle.
  void reopen() {
    ovdda* d = d_;
    std::int32_t r = -1;
    platform::runOnDesktop([&] {
      r = layer_.reopen(d);
      if (r != 0) layer_.close(d);
    });
    if (r != 0) d_ = nullptr;
  }

  const platform::ddaLayer& layer_;
  ovdda* d_;
  fastTiming timing_;
  std::shared_ptr<framePool> pool_;
};

class ddaDamageCapturer final : public damageCapturer {
 public:
  ddaDamageCapturer(const platform::ddaLayer& layer, ovdda* d, MonitorRect rect,
                    std::chrono::milliseconds step)
      : layer_(layer), d_(d), rect_(rect), step_(step) {}
  ~ddaDamageCapturer() override { close(); }

  util::Result<std::vector<MonitorRect>> Grab() override {
    std::int32_t r = platform::ddaNothing;
    if (pending_) {
      r = pending_;
      pending_ = 0;
    } else {
      r = look();
    }
    if (r == platform::ddaNothing && !filled_) {
      // The duplication hands over an image only once the screen changes: the first picture
      // comes from the standard copy.
      auto f = standardCopy(rect_);
      if (!f.ok() || f->W <= 0 || f->H <= 0) return util::fail("desktop duplication failed");
      adopt(*f);
      r = platform::ddaCopied;
    }
    if (r == platform::ddaNothing) return std::vector<MonitorRect>{};
    if (r == platform::ddaLost) {
      close();
      return util::fail("desktop duplication lost");
    }
    if (r != platform::ddaCopied) return util::fail("desktop duplication failed");
    filled_ = true;
    return std::vector<MonitorRect>{{0, 0, pic_.W, pic_.H}};
  }

  const Frame& picture() const override { return pic_; }

  // A new image found here is copied at once and reported by the next Grab (the picture may
  // change here, between two passes of its user).
  bool WaitChange(std::chrono::nanoseconds timeout) override {
    if (pending_) return true;
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const std::int32_t r = look();
      if (r != platform::ddaNothing) {
        pending_ = r;
        return true;
      }
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) return false;
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, step_));
    }
  }

 private:
  // One look at the duplication on the desktop thread, without waiting.
  std::int32_t look() {
    if (!d_) return platform::ddaLost;
    std::int32_t r = platform::ddaFailed;
    platform::runOnDesktop([&] {
      std::int32_t w = 0, h = 0;
      layer_.size(d_, &w, &h);
      if (w <= 0 || h <= 0) return;
      if (w != pic_.W || h != pic_.H) {
        resize(w, h);
        filled_ = false;
      }
      r = layer_.grab(d_, 0, pic_.Pix.data(), pic_.Stride,
                      static_cast<std::int32_t>(pic_.Pix.size()));
      if (r == platform::ddaCopied) {
        std::int32_t iw = 0, ih = 0;
        layer_.size(d_, &iw, &ih);
        if (iw != w || ih != h) r = platform::ddaLost;  // a mode change in flight: open anew
      }
    });
    return r;
  }

  void resize(int w, int h) {
    pic_ = Frame();
    pic_.Pix = PixBuf(static_cast<std::size_t>(4) * w * h);
    pic_.Stride = 4 * w;
    pic_.W = w;
    pic_.H = h;
    pic_.BGRA = true;
  }

  // Takes a standard copy as the picture, in the duplication's layout (blue-green-red-alpha,
  // rows 4 × width bytes apart), so that later images land in it as they are.
  void adopt(const Frame& f) {
    resize(f.W, f.H);
    for (int y = 0; y < f.H; ++y) {
      const std::uint8_t* src = f.Pix.data() + static_cast<std::size_t>(y) * f.Stride;
      std::uint8_t* dst = pic_.Pix.data() + static_cast<std::size_t>(y) * pic_.Stride;
      if (f.BGRA) {
        std::memcpy(dst, src, static_cast<std::size_t>(4) * f.W);
        continue;
      }
      for (int x = 0; x < f.W; ++x, src += 4, dst += 4) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        dst[3] = src[3];
      }
    }
  }

  void close() {
    if (!d_) return;
    ovdda* d = d_;
    platform::runOnDesktop([&] { layer_.close(d); });
    d_ = nullptr;
  }

  const platform::ddaLayer& layer_;
  ovdda* d_;
  MonitorRect rect_;
  std::chrono::milliseconds step_;
  Frame pic_;
  bool filled_ = false;       // the picture holds a whole image
  std::int32_t pending_ = 0;  // what WaitChange found and Grab has not reported yet
};

// Opens the duplication of the rectangle on the desktop thread; fails with "desktop
// duplication: " and the layer's text.
util::Result<ovdda*> openDuplication(const platform::ddaLayer& layer, const MonitorRect& r) {
  std::string err;
  ovdda* d = nullptr;
  platform::runOnDesktop([&] {
    std::array<char, 256> buf{};
    d = layer.open(r.left, r.top, r.right, r.bottom, buf.data(),
                   static_cast<std::int32_t>(buf.size()));
    buf.back() = '\0';
    err = buf.data();
  });
  if (!d) return util::fail("desktop duplication: " + err);
  return d;
}

}  // namespace

util::Result<damageCapturerPtr> newDDADamageCapturer(const platform::ddaLayer& layer,
                                                     const MonitorRect& r,
                                                     std::chrono::milliseconds pollStep) {
  auto d = openDuplication(layer, r);
  if (!d.ok()) return util::fail(d.error());
  return damageCapturerPtr(std::make_unique<ddaDamageCapturer>(layer, *d, r, pollStep));
}

util::Result<fastCapturerPtr> newDDACapturer(const platform::ddaLayer& layer, Point topLeft,
                                             Point bottomRight, fastTiming timing) {
  const MonitorRect rect{topLeft.x, topLeft.y, bottomRight.x, bottomRight.y};
  auto d = openDuplication(layer, rect);
  if (!d.ok()) return util::fail(d.error());
  return fastCapturerPtr(std::make_unique<ddaCapturer>(layer, *d, timing));
}

}  // namespace video
