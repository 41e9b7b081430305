#include "video/capture.h"

#include <algorithm>
#include <array>
#include <thread>
#include <utility>

#include "platform/desktop.h"
#include "platform/fastcap.h"
#include "platform/screen.h"
#include "video/capture_dda.h"

namespace video {
namespace {

const util::Error& lostError() {
  static const util::Error e("desktop duplication lost");
  return e;
}
const util::Error& failedError() {
  static const util::Error e("desktop duplication failed");
  return e;
}

class xshmCapturer final : public fastCapturer {
 public:
  xshmCapturer(const platform::fastcapLayer& x, platform::FastCap* d, MonitorRect rect,
               fastTiming timing)
      : x_(x), d_(d), rect_(rect), timing_(timing), pool_(std::make_shared<framePool>(2)) {}
  ~xshmCapturer() override { Close(); }

  void Close() override {
    if (!d_) return;
    platform::FastCap* d = d_;
    platform::runOnDesktop([&] { x_.close(d); });
    d_ = nullptr;
  }

  std::string Name() const override { return "X11 shared memory (damage)"; }

  util::Result<std::optional<Frame>> Grab(int timeoutMs) override {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!d_) return util::fail(lostError());
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
      int r = platform::fastcapNothing;
      for (;;) {
        r = grabOnce();
        if (r == platform::fastcapCopied) return std::optional<Frame>(std::move(ready_));
        if (r != platform::fastcapNothing) break;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::optional<Frame>();
        // Waits on this task, not on the desktop thread (see fastcap.h).
        int w = x_.wait(d_, static_cast<int>(left.count()));
        if (w == 0) return std::optional<Frame>();
        if (w < 0) {
          r = platform::fastcapLost;
          break;
        }
      }
      if (r != platform::fastcapLost) return util::fail(failedError());
      reopen();
      if (!d_) return util::fail(lostError());
      std::this_thread::sleep_for(timing_.reopenPause);
    }
    return std::optional<Frame>();
  }

 private:
  // One look at the screen on the desktop thread; a copied image is left in ready_.
  int grabOnce() {
    int r = platform::fastcapFailed;
    int w = 0, h = 0;
    PixBuf buf;
    platform::runOnDesktop([&] {
      x_.size(d_, &w, &h);
      if (w <= 0 || h <= 0) return;  // nothing to copy into: a failure
      buf = pool_->get(static_cast<std::size_t>(4) * w * h);
      r = x_.grab(d_, buf.data(), 4 * w, static_cast<int>(buf.size()));
      if (r == platform::fastcapCopied) x_.size(d_, &imgW_, &imgH_);
    });
    if (r != platform::fastcapCopied) {
      if (!buf.empty()) pool_->put(std::move(buf));
      return r;
    }
    ready_ = Frame();
    ready_.Pix = std::move(buf);
    ready_.Stride = 4 * w;
    ready_.W = imgW_;
    ready_.H = imgH_;
    ready_.BGRA = true;
    ready_.pool = pool_;
    return r;
  }

  void reopen() {
    platform::FastCap* old = d_;
    platform::FastCap* fresh = nullptr;
    const MonitorRect rc = rect_;
    platform::runOnDesktop([&] {
      x_.close(old);
      fresh = x_.open(rc.left, rc.top, rc.right, rc.bottom, nullptr, 0);
    });
    d_ = fresh;
  }

  const platform::fastcapLayer& x_;
  platform::FastCap* d_;
  MonitorRect rect_;
  fastTiming timing_;
  // Two buffers: the one being read and the newest picture, waiting in the hand-off slot or
  // being converted by the video loop (which lets go of it once converted). A third one, for
  // a grab that overlaps both, is freed again when it comes back.
  std::shared_ptr<framePool> pool_;
  Frame ready_;
  int imgW_ = 0, imgH_ = 0;
};

// The X11 damage capture keeping its own picture: each grab copies the damaged parts alone.
class xshmDamageCapturer final : public damageCapturer {
 public:
  xshmDamageCapturer(const platform::fastcapLayer& x, platform::FastCap* d) : x_(x), d_(d) {}
  ~xshmDamageCapturer() override {
    platform::FastCap* d = d_;
    if (d) platform::runOnDesktop([&] { x_.close(d); });
  }

  util::Result<std::vector<MonitorRect>> Grab() override {
    if (!d_) return util::fail(lostError());
    // Nothing from the server since the last grab: nothing changed, and the desktop thread is
    // not bothered (a still screen costs one poll of the connection).
    if (x_.wait(d_, 0) == 0) return std::vector<MonitorRect>{};
    int r = platform::fastcapFailed, n = 0;
    platform::runOnDesktop([&] {
      int w = 0, h = 0;
      x_.size(d_, &w, &h);
      if (w <= 0 || h <= 0) return;
      if (w != pic_.W || h != pic_.H) {
        // A new size (or the first grab) comes as one copy of everything.
        pic_ = Frame();
        pic_.Pix = PixBuf(static_cast<std::size_t>(4) * w * h);
        pic_.Stride = 4 * w;
        pic_.W = w;
        pic_.H = h;
        pic_.BGRA = true;
      }
      r = x_.grabDamage(d_, pic_.Pix.data(), pic_.Stride, static_cast<int>(pic_.Pix.size()),
                        rects_.data(), maxRects, &n);
    });
    std::vector<MonitorRect> out;
    if (r == platform::fastcapNothing) return out;
    if (r == platform::fastcapLost) {
      platform::FastCap* d = d_;
      platform::runOnDesktop([&] { x_.close(d); });
      d_ = nullptr;
      return util::fail(lostError());
    }
    if (r != platform::fastcapCopied) return util::fail(failedError());
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
      out.push_back(
          MonitorRect{rects_[4 * i], rects_[4 * i + 1], rects_[4 * i + 2], rects_[4 * i + 3]});
    return out;
  }

  const Frame& picture() const override { return pic_; }

  // Polls this capture's own connection: no desktop job, nothing read (the next Grab does).
  bool WaitChange(std::chrono::nanoseconds timeout) override {
    if (!d_) return true;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    return x_.wait(d_, static_cast<int>(std::max<long long>(ms, 0))) != 0;
  }

 private:
  static constexpr int maxRects = 64;
  const platform::fastcapLayer& x_;
  platform::FastCap* d_;
  Frame pic_;
  std::array<int, 4 * maxRects> rects_{};
};

class systemSource final : public screenSource {
 public:
  MonitorListPtr monitors() override { return Monitors(); }
  util::Result<fastCapturerPtr> openFast(const MonitorRect& r) override {
    return newFastCapturer({r.left, r.top}, {r.right, r.bottom});
  }
  util::Result<Frame> copy(const MonitorRect& r) override { return standardCopy(r, pool_); }
  util::Result<damageCapturerPtr> openDamage(const MonitorRect& r) override {
    return newDamageCapturer(r);
  }

 private:
  std::shared_ptr<framePool> pool_ = std::make_shared<framePool>();
};

}  // namespace

util::Result<fastCapturerPtr> newFastCapturer(Point topLeft, Point bottomRight, fastTiming timing) {
  if (const platform::ddaLayer* dda = platform::desktopDuplication())
    return newDDACapturer(*dda, topLeft, bottomRight, timing);
  const platform::fastcapLayer* x = platform::damageCapture();
  if (!x) return util::fail("desktop duplication: no fast capture on this platform");
  std::array<char, 256> err{};
  platform::FastCap* d = nullptr;
  platform::runOnDesktop([&] {
    d = x->open(topLeft.x, topLeft.y, bottomRight.x, bottomRight.y, err.data(),
                static_cast<int>(err.size()));
  });
  if (!d) return util::fail("desktop duplication: " + std::string(err.data()));
  MonitorRect rect{topLeft.x, topLeft.y, bottomRight.x, bottomRight.y};
  return fastCapturerPtr(std::make_unique<xshmCapturer>(*x, d, rect, timing));
}

util::Result<damageCapturerPtr> newDamageCapturer(const MonitorRect& r) {
  if (const platform::ddaLayer* dda = platform::desktopDuplication())
    return newDDADamageCapturer(*dda, r);
  const platform::fastcapLayer* x = platform::damageCapture();
  if (!x || !x->grabDamage) return util::fail("desktop duplication: no damage tracking");
  std::array<char, 256> err{};
  platform::FastCap* d = nullptr;
  platform::runOnDesktop([&] {
    d = x->open(r.left, r.top, r.right, r.bottom, err.data(), static_cast<int>(err.size()));
  });
  if (!d) return util::fail("desktop duplication: " + std::string(err.data()));
  return damageCapturerPtr(std::make_unique<xshmDamageCapturer>(*x, d));
}

util::Result<Frame> standardCopy(const MonitorRect& r, const std::shared_ptr<framePool>& pool) {
  if (r.width() <= 0 || r.height() <= 0) return util::fail("empty monitor rectangle");
  const int stride = 4 * r.width();
  const std::size_t len = static_cast<std::size_t>(stride) * r.height();
  Frame f;
  if (pool) {
    f.Pix = pool->get(len);
    f.pool = pool;
  } else {
    f.Pix = PixBuf(len);
  }
  f.Stride = stride;
  std::optional<util::Result<platform::GrabbedImage>> got;
  platform::runOnDesktop([&] {
    got.emplace(platform::grabScreen({r.left, r.top, r.right, r.bottom}, f.Pix.data(), stride,
                                     f.Pix.size()));
  });
  if (!got->ok()) return util::fail(got->error());
  f.W = got->value().bounds.width();
  f.H = got->value().bounds.height();
  f.BGRA = got->value().bgra;
  return f;
}

std::shared_ptr<screenSource> systemScreen() { return std::make_shared<systemSource>(); }

}  // namespace video
