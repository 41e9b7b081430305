#include "video/capture_dda.h"

#include <array>
#include <string>
#include <thread>
#include <utility>

#include "platform/desktop.h"

namespace video {
namespace {

class ddaCapturer final : public fastCapturer {
 public:
  ddaCapturer(const platform::ddaLayer& layer, ovdda* d, MonitorRect rect, fastTiming timing)
      : layer_(layer), d_(d), rect_(rect), timing_(timing), pool_(std::make_shared<framePool>()) {}
  ~ddaCapturer() override { Close(); }

  void Close() override {
    if (!d_) return;
    ovdda* d = d_;
    platform::runOnDesktop([&] { layer_.close(d); });
    d_ = nullptr;
  }

  std::string Name() const override { return desktopDuplicationName; }

  util::Result<std::optional<Frame>> Grab(int timeoutMs) override {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!d_) return util::fail("desktop duplication lost");
      std::int32_t r = platform::ddaFailed;
      std::int32_t w = 0, h = 0, imgW = 0, imgH = 0;
      PixBuf buf;
      platform::runOnDesktop([&] {
        layer_.size(d_, &w, &h);
        // An empty desktop image leaves nothing to copy into: reported as a failure.
        if (w <= 0 || h <= 0) return;
        buf = pool_->get(static_cast<std::size_t>(4) * w * h);
        r = layer_.grab(d_, timeoutMs, buf.data(), 4 * w, static_cast<std::int32_t>(buf.size()));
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
      if (r == platform::ddaNothing) return std::optional<Frame>();
      if (r != platform::ddaLost) return util::fail("desktop duplication failed");
      reopen();
      if (!d_) return util::fail("desktop duplication lost");
      std::this_thread::sleep_for(timing_.reopenPause);
    }
    return std::optional<Frame>();  // lost twice in a row: the duplication is fresh again
  }

 private:
  void reopen() {
    ovdda* old = d_;
    ovdda* fresh = nullptr;
    const MonitorRect rc = rect_;
    platform::runOnDesktop([&] {
      layer_.close(old);
      fresh = layer_.open(rc.left, rc.top, rc.right, rc.bottom, nullptr, 0);
    });
    d_ = fresh;
  }

  const platform::ddaLayer& layer_;
  ovdda* d_;
  MonitorRect rect_;
  fastTiming timing_;
  std::shared_ptr<framePool> pool_;
};

}  // namespace

util::Result<fastCapturerPtr> newDDACapturer(const platform::ddaLayer& layer, Point topLeft,
                                             Point bottomRight, fastTiming timing) {
  std::string err;
  ovdda* d = nullptr;
  platform::runOnDesktop([&] {
    std::array<char, 256> buf{};
    d = layer.open(topLeft.x, topLeft.y, bottomRight.x, bottomRight.y, buf.data(),
                   static_cast<std::int32_t>(buf.size()));
    buf.back() = '\0';
    err = buf.data();
  });
  if (!d) return util::fail("desktop duplication: " + err);
  MonitorRect rect{topLeft.x, topLeft.y, bottomRight.x, bottomRight.y};
  return fastCapturerPtr(std::make_unique<ddaCapturer>(layer, d, rect, timing));
}

}  // namespace video
