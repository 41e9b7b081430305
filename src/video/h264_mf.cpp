#include "video/h264_mf.h"

#include <algorithm>
#include <array>
#include <future>
#include <string>

#include "util/thread.h"
#include "video/yuv.h"

namespace video {

mfWorker::~mfWorker() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::thread::id mfWorker::threadId() const {
  std::lock_guard lk(mu_);
  return thread_.get_id();
}

void mfWorker::loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing is left to run
    job* j = queue_.front();
    queue_.pop_front();
    lk.unlock();
    (*j->fn)();
    lk.lock();
    j->done = true;
    cv_.notify_all();
  }
}

bool mfWorker::run(const std::function<void()>& fn) {
  std::call_once(once_, [&] {
    // The thread reports its initialisation before it takes any work.
    std::promise<bool> started;
    std::future<bool> result = started.get_future();
    auto t = util::startThread([this, started = std::move(started)]() mutable {
      const bool ok = init_ && init_() == 0;
      started.set_value(ok);
      if (ok) loop();
    });
    if (!t) return;  // no worker: no hardware encoder (ok_ stays false)
    ok_ = result.get();
    std::lock_guard lk(mu_);
    thread_ = std::move(*t);
  });
  if (!ok_) return false;
  job j{&fn};
  std::unique_lock lk(mu_);
  queue_.push_back(&j);
  cv_.notify_all();
  cv_.wait(lk, [&] { return j.done; });
  return true;
}

mfWorker& mfProcessWorker(const platform::mfLayer& layer) {
  // Lives until the process ends: COM and Media Foundation stay initialised on its thread.
  static mfWorker* w = new mfWorker(layer.initThread);
  return *w;
}

namespace {

constexpr std::int64_t ticksPerMs = 10'000;  // 100 ns units
constexpr std::int64_t ticksPerSecond = 10'000'000;

class mfEncoder final : public videoEncoder {
 public:
  mfEncoder(mfWorker& worker, const platform::mfLayer& layer, ovmf* e, int w, int h, int fps,
            std::string name)
      : worker_(worker), layer_(layer), e_(e), w_(w), h_(h), fps_(fps), name_(std::move(name)) {}
  ~mfEncoder() override { Close(); }

  void Close() override {
    if (!e_) return;
    ovmf* e = e_;
    worker_.run([&] { layer_.close(e); });
    e_ = nullptr;
  }

  util::Result<encoded> Encode(const Frame& f, std::int64_t ts) override {
    if (f.W < w_ || f.H < h_) return util::fail("frame smaller than encoder");
    if (!e_) return util::fail("hardware encode failed");
    bool ok = false;
    encoded out;
    const bool ran = worker_.run([&] {
      std::uint8_t* pic = layer_.begin(e_);
      if (!pic) return;
      std::uint8_t* uv = pic + static_cast<std::size_t>(w_) * h_;
      convert420(f, w_, h_, pic, w_, uv, nullptr, w_, true);
      const std::int64_t t = ts * ticksPerMs;
      std::int64_t d = t - last_;
      if (d < 1) d = ticksPerSecond / std::max(fps_, 1);
      last_ = t;
      const std::uint8_t* bytes = nullptr;
      std::int32_t len = 0, key = 0;
      if (layer_.submit(e_, t, d, &bytes, &len, &key) != 0) return;
      ok = true;
      if (len < 1 || !bytes) return;
      out.bytes.assign(bytes, bytes + len);
      out.key = key != 0;
    });
    if (!ran || !ok) return util::fail("hardware encode failed");
    return out;
  }

  void ForceIDR() override {
    if (e_) worker_.run([&] { layer_.forceIDR(e_); });
  }
  bool Hardware() const override { return true; }
  std::string Name() const override { return name_ + " (hardware)"; }
  // Only the bit rate changes: the transform keeps the frame rate it was opened with.
  void SetRate(int bitrate, float) override {
    if (e_) worker_.run([&] { layer_.setBitrate(e_, bitrate); });
  }
  std::pair<int, int> Size() const override { return {w_, h_}; }

 private:
  mfWorker& worker_;
  const platform::mfLayer& layer_;
  ovmf* e_;
  int w_, h_;
  int fps_;
  std::string name_;
  std::int64_t last_ = 0;  // time of the previous picture, 100 ns units
};

}  // namespace

util::Result<encoderPtr> newMFEncoder(mfWorker& worker, const platform::mfLayer& layer, int w,
                                      int h, int bitrate, float fps) {
  const int ifps = static_cast<int>(fps);
  std::string name, err;
  ovmf* e = nullptr;
  const bool ran = worker.run([&] {
    std::array<char, 256> nameBuf{}, errBuf{};
    e = layer.open(w, h, bitrate, ifps, nameBuf.data(), static_cast<std::int32_t>(nameBuf.size()),
                   errBuf.data(), static_cast<std::int32_t>(errBuf.size()));
    nameBuf.back() = '\0';
    errBuf.back() = '\0';
    name = nameBuf.data();
    err = errBuf.data();
  });
  if (!ran) return util::fail("media foundation unavailable");
  if (!e) return util::fail("hardware encoder: " + err);
  if (name.empty()) name = "Hardware H.264";
  return encoderPtr(std::make_unique<mfEncoder>(worker, layer, e, w, h, ifps, std::move(name)));
}

util::Result<encoderPtr> newHWEncoder(int w, int h, int bitrate, float fps) {
  const platform::mfLayer* layer = platform::mediaFoundation();
  if (!layer) return util::fail("hardware encoder: no hardware H.264 encoder on this platform");
  return newMFEncoder(mfProcessWorker(*layer), *layer, w, h, bitrate, fps);
}

}  // namespace video
