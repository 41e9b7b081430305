#include "video/capture_dda.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "platform/desktop.h"

namespace video {
namespace {

// One duplication of a monitor's output for every capturer of it: the system allows a process
// one duplication of each output. Each new desktop image is copied into the kept image, and each
// capturer takes it from there once. Everything but opening and the last release runs on the
// desktop thread.
class sharedDuplication {
 public:
  // The duplication of this rectangle through this layer: the one already open, else a new one
  // (fails with "desktop duplication: " and the layer's text).
  static util::Result<std::shared_ptr<sharedDuplication>> open(const platform::ddaLayer& layer,
                                                               const MonitorRect& r) {
    std::lock_guard lk(registryMu());
    const key k{&layer, r.left, r.top, r.right, r.bottom};
    auto& slot = registry()[k];
    if (auto live = slot.lock()) return live;
    std::string err;
    ovdda* d = nullptr;
    platform::runOnDesktop([&] {
      std::array<char, 256> buf{};
      d = layer.open(r.left, r.top, r.right, r.bottom, buf.data(),
                     static_cast<std::int32_t>(buf.size()));
      buf.back() = '\0';
      err = buf.data();
    });
    if (!d) {
      registry().erase(k);
      return util::fail("desktop duplication: " + err);
    }
    auto sh = std::shared_ptr<sharedDuplication>(new sharedDuplication(layer, d, k));
    slot = sh;
    return sh;
  }

  ~sharedDuplication() {
    // Under the registry's lock, so that nobody opens the output again before it is closed.
    std::lock_guard lk(registryMu());
    if (d_) {
      ovdda* d = d_;
      platform::runOnDesktop([&] { layer_.close(d); });
    }
    auto it = registry().find(key_);
    if (it != registry().end() && it->second.expired()) registry().erase(it);
  }

  // On the desktop thread. One look without waiting: ddaCopied when a new image came into the
  // kept one, else what the layer said (ddaLost also when the duplication is gone).
  std::int32_t look() {
    if (!d_) return platform::ddaLost;
    std::int32_t w = 0, h = 0;
    layer_.size(d_, &w, &h);
    // An empty desktop image leaves nothing to copy into: reported as a failure.
    if (w <= 0 || h <= 0) return platform::ddaFailed;
    if (image_.size() != static_cast<std::size_t>(4) * w * h) image_ = PixBuf(4 * w * h);
    const std::int32_t r =
        layer_.grab(d_, 0, image_.data(), 4 * w, static_cast<std::int32_t>(image_.size()));
    if (r != platform::ddaCopied) return r;
    layer_.size(d_, &w_, &h_);
    stride_ = 4 * w;
    resized_ = w_ != w || h_ != h;  // a mode change in flight
    ++seq_;
    return r;
  }

  // On the desktop thread, after lost access: the same monitor again. false when it is gone.
  bool reopen() {
    if (!d_) return false;
    if (layer_.reopen(d_) == 0) return true;
    layer_.close(d_);
    d_ = nullptr;
    return false;
  }

  bool alive() const { return d_ != nullptr; }
  // The kept image (on the desktop thread): seq() counts the images, 0 before the first.
  std::uint64_t seq() const { return seq_; }
  const PixBuf& image() const { return image_; }
  int width() const { return w_; }
  int height() const { return h_; }
  int stride() const { return stride_; }
  bool resized() const { return resized_; }

 private:
  using key = std::tuple<const platform::ddaLayer*, int, int, int, int>;
  static std::mutex& registryMu() {
    static std::mutex mu;
    return mu;
  }
  static std::map<key, std::weak_ptr<sharedDuplication>>& registry() {
    static std::map<key, std::weak_ptr<sharedDuplication>> r;
    return r;
  }

  sharedDuplication(const platform::ddaLayer& layer, ovdda* d, key k)
      : layer_(layer), d_(d), key_(k) {}

  const platform::ddaLayer& layer_;
  ovdda* d_;
  const key key_;
  PixBuf image_;
  std::uint64_t seq_ = 0;
  int w_ = 0, h_ = 0, stride_ = 0;
  bool resized_ = false;
};

using sharedPtr = std::shared_ptr<sharedDuplication>;

class ddaCapturer final : public fastCapturer {
 public:
  ddaCapturer(sharedPtr dup, fastTiming timing)
      : dup_(std::move(dup)), timing_(timing), pool_(std::make_shared<framePool>()) {}
  ~ddaCapturer() override { Close(); }

  void Close() override { dup_.reset(); }

  std::string Name() const override { return desktopDuplicationName; }

  // Looks without waiting on the desktop thread, so that input queued there is never held up
  // behind the wait; the wait itself is spent here, a poll step at a time.
  util::Result<std::optional<Frame>> Grab(int timeoutMs) override {
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (int lost = 0;;) {
      if (!dup_) return util::fail("desktop duplication lost");
      std::int32_t r = platform::ddaFailed;
      Frame f;
      platform::runOnDesktop([&] {
        r = dup_->look();
        if (r != platform::ddaCopied && r != platform::ddaNothing) return;
        if (dup_->seq() == seen_) {
          r = platform::ddaNothing;  // nothing this capturer has not had
          return;
        }
        // A new image, here or fetched by another capturer of this monitor.
        const PixBuf& img = dup_->image();
        f.Pix = pool_->get(img.size());
        std::memcpy(f.Pix.data(), img.data(), img.size());
        f.Stride = dup_->stride();
        f.W = dup_->width();
        f.H = dup_->height();
        f.BGRA = true;
        f.pool = pool_;
        seen_ = dup_->seq();
        r = platform::ddaCopied;
      });
      if (r == platform::ddaCopied) return std::optional<Frame>(std::move(f));
      if (r == platform::ddaNothing) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero()) return std::optional<Frame>();
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, timing_.pollStep));
        continue;
      }
      if (r != platform::ddaLost) return util::fail("desktop duplication failed");
      // The same monitor again, wherever a mode change or a turn has put its rectangle.
      bool back = false;
      platform::runOnDesktop([&] { back = dup_->reopen(); });
      if (!back) {
        dup_.reset();
        return util::fail("desktop duplication lost");
      }
      // Lost twice in a row: nothing this time, the duplication is fresh again.
      if (++lost == 2) return std::optional<Frame>();
      std::this_thread::sleep_for(timing_.reopenPause);
    }
  }

 private:
  sharedPtr dup_;
  fastTiming timing_;
  std::shared_ptr<framePool> pool_;
  std::uint64_t seen_ = 0;  // the shared image this capturer took last
};

class ddaDamageCapturer final : public damageCapturer {
 public:
  ddaDamageCapturer(sharedPtr dup, MonitorRect rect, std::chrono::milliseconds step)
      : dup_(std::move(dup)), rect_(rect), step_(step) {}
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
  // One look at the duplication on the desktop thread, without waiting: a new image, here or
  // fetched by another capturer of this monitor, is copied into the picture.
  std::int32_t look() {
    if (!dup_) return platform::ddaLost;
    std::int32_t r = platform::ddaFailed;
    platform::runOnDesktop([&] {
      r = dup_->look();
      if (r != platform::ddaCopied && r != platform::ddaNothing) return;
      if (dup_->seq() == seen_) {
        r = platform::ddaNothing;
        return;
      }
      seen_ = dup_->seq();
      if (dup_->resized()) {
        r = platform::ddaLost;  // a mode change in flight: open anew
        return;
      }
      const int w = dup_->width(), h = dup_->height();
      if (w != pic_.W || h != pic_.H) {
        resize(w, h);
        filled_ = false;
      }
      for (int y = 0; y < h; ++y)
        std::memcpy(pic_.Pix.data() + static_cast<std::size_t>(y) * pic_.Stride,
                    dup_->image().data() + static_cast<std::size_t>(y) * dup_->stride(),
                    static_cast<std::size_t>(4) * w);
      r = platform::ddaCopied;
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

  void close() { dup_.reset(); }

  sharedPtr dup_;
  MonitorRect rect_;
  std::chrono::milliseconds step_;
  Frame pic_;
  bool filled_ = false;       // the picture holds a whole image
  std::int32_t pending_ = 0;  // what WaitChange found and Grab has not reported yet
  std::uint64_t seen_ = 0;    // the shared image copied last
};

}  // namespace

util::Result<damageCapturerPtr> newDDADamageCapturer(const platform::ddaLayer& layer,
                                                     const MonitorRect& r,
                                                     std::chrono::milliseconds pollStep) {
  auto d = sharedDuplication::open(layer, r);
  if (!d.ok()) return util::fail(d.error());
  return damageCapturerPtr(std::make_unique<ddaDamageCapturer>(*d, r, pollStep));
}

util::Result<fastCapturerPtr> newDDACapturer(const platform::ddaLayer& layer, Point topLeft,
                                             Point bottomRight, fastTiming timing) {
  const MonitorRect rect{topLeft.x, topLeft.y, bottomRight.x, bottomRight.y};
  auto d = sharedDuplication::open(layer, rect);
  if (!d.ok()) return util::fail(d.error());
  return fastCapturerPtr(std::make_unique<ddaCapturer>(*d, timing));
}

}  // namespace video
