// Capture-to-sample latency of one 1920x1080 monitor: from the start of a capture to the encoded
// H.264 sample being written to the video track, for the fast capturer (a Grab after a change)
// and for the standard screen copy, on a private Xvfb that this program changes before every
// frame. Each frame is timed as the video loop runs it: capture, Encode (which converts to I420
// first), then writeSample on a loopback track. The standard copy is the reference: every fast
// run reports its ratio against the standard run of the same change measured just before it.
//
// Changes: "fill" paints a 640x360 rectangle in a new colour over a desktop-like background (a
// window-sized update); "scroll" redraws the whole screen with that background moved up by 8
// rows (every text row changes).
//
// Only frames whose sample was written are timed (the time column, mean_ms, median_ms and the
// phase means grab_ms, encode_ms, write_ms): a picture the rate control skips ends at the
// encoder and is counted in `skipped`. convert_ms is the colour conversion of the same frame
// timed on its own, outside the latency: the share of encode_ms that is conversion.
// fast/std_median and fast/std_mean compare with the standard run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rtc/loopback.h"
#include "support/xvfb.h"
#include "video/capture.h"
#include "video/encoder.h"
#include "video/rate.h"
#include "video/yuv.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status  // Xlib's macro; util::Status is meant below

namespace {

using clock_ = std::chrono::steady_clock;

constexpr int W = 1920, H = 1080;
constexpr int scrollStep = 8;

enum class change { fill, scroll };
enum class method { standard, fast };

const char* changeName(change c) { return c == change::fill ? "fill" : "scroll"; }

// Our own X client that changes the screen before every frame. The pattern is twice the
// screen's height so that scrolling can take any window of it.
class painter {
 public:
  painter() {
    d_ = XOpenDisplay(nullptr);
    if (!d_) return;
    Window root = DefaultRootWindow(d_);
    gc_ = XCreateGC(d_, root, 0, nullptr);
    const int scr = DefaultScreen(d_);
    pattern_.resize(static_cast<std::size_t>(W) * 2 * H);
    for (int y = 0; y < 2 * H; ++y)
      for (int x = 0; x < W; ++x) {
        bool text = ((y / 16) % 3 != 0) && ((x * 7 + y * 13) % 23 < 3) && x > 200 && x < 1700;
        std::uint32_t bg = x < 200 ? 0x5a3c3c : 0xf5f5f5;
        pattern_[static_cast<std::size_t>(y) * W + x] = text ? 0x141414 : bg;
      }
    img_ = XCreateImage(d_, DefaultVisual(d_, scr), static_cast<unsigned>(DefaultDepth(d_, scr)),
                        ZPixmap, 0, reinterpret_cast<char*>(pattern_.data()), W, 2 * H, 32, 4 * W);
  }
  ~painter() {
    if (img_) {
      img_->data = nullptr;  // the vector owns the pixels
      XDestroyImage(img_);
    }
    if (gc_) XFreeGC(d_, gc_);
    if (d_) XCloseDisplay(d_);
  }
  painter(const painter&) = delete;
  painter& operator=(const painter&) = delete;

  bool ok() const { return d_ && img_ && img_->bits_per_pixel == 32; }

  // Puts the background back at its first position.
  void reset() {
    offset_ = 0;
    XPutImage(d_, DefaultRootWindow(d_), gc_, img_, 0, 0, 0, 0, W, H);
    XSync(d_, False);
  }

  // One change of the screen; returns once the server has drawn it.
  void step(change c) {
    ++n_;
    if (c == change::fill) {
      // A new colour every time (never the one before it).
      XSetForeground(d_, gc_, (n_ * 0x9e3779b1u) & 0xffffffu);
      XFillRectangle(d_, DefaultRootWindow(d_), gc_, 640, 360, 640, 360);
    } else {
      offset_ = (offset_ + scrollStep) % H;
      XPutImage(d_, DefaultRootWindow(d_), gc_, img_, 0, offset_, 0, 0, W, H);
    }
    XSync(d_, False);
  }

 private:
  Display* d_ = nullptr;
  GC gc_ = nullptr;
  XImage* img_ = nullptr;
  std::vector<std::uint32_t> pattern_;
  unsigned long n_ = 0;
  int offset_ = 0;
};

// Latency figures of a finished run, for the ratios of the runs after it.
struct figures {
  double mean = 0;
  double median = 0;
};
std::map<change, figures>& references() {
  static std::map<change, figures> r;
  return r;
}

double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / static_cast<double>(v.size());
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

double ms(clock_::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The capture side of one run: a fast capturer or the standard copy with a pool of its own.
class capture {
 public:
  explicit capture(method m) : m_(m) {}

  util::Status open() {
    if (m_ == method::standard) return util::ok();
    auto c = video::newFastCapturer({0, 0}, {W, H});
    if (!c.ok()) return util::fail(c.error());
    fast_ = std::move(c).value();
    return util::ok();
  }

  // One capture after a change: the new frame, or why there is none.
  util::Result<video::Frame> grab() {
    if (m_ == method::standard) return video::standardCopy({0, 0, W, H}, pool_);
    auto f = fast_->Grab(1000);
    if (!f.ok()) return util::fail(f.error());
    if (!f->has_value()) return util::fail("the fast capturer saw no change within 1 s");
    return std::move(**f);
  }

  // Takes (untimed) any damage left over from the change just captured, so the next change
  // starts from a quiet capturer.
  void settle() {
    if (!fast_) return;
    for (int i = 0; i < 4; ++i) {
      auto f = fast_->Grab(0);
      if (!f.ok() || !f->has_value()) return;
    }
  }

  std::string name() const { return fast_ ? fast_->Name() : video::standardCopyName; }

  ~capture() {
    if (fast_) fast_->Close();
  }

 private:
  method m_;
  video::fastCapturerPtr fast_;
  std::shared_ptr<video::framePool> pool_ = std::make_shared<video::framePool>();
};

void BM_CaptureToSample(benchmark::State& state, change ch, method m) {
  testsupport::Xvfb* x = testsupport::sharedXvfb();
  if (!x) return state.SkipWithError("no X server could be started (Xvfb)");
  x->exportDisplay();
  painter paint;
  if (!paint.ok()) return state.SkipWithError("cannot draw on the private Xvfb (32-bit pixels)");
  paint.reset();

  capture cap(m);
  if (auto s = cap.open(); !s.ok()) return state.SkipWithError(s.error().text().c_str());

  const int bitrate = static_cast<int>(video::targetBitrate(video::qualityTier(70), W, H, 30));
  auto enc = video::newVideoEncoder(W, H, bitrate, 30);
  if (!enc.ok()) return state.SkipWithError(enc.error().text().c_str());

  rtc::loopback::Pair pair;
  rtc::PeerConnectionPtr pc = pair.agent();
  if (!pc->setRemoteDescription(pair.makeOffer(true)).ok())
    return state.SkipWithError("loopback offer refused");
  auto track = pc->addH264Track("screen", "orvane");
  if (!track.ok()) return state.SkipWithError(track.error().text().c_str());

  // Planes for the untimed conversion-only measurement (its share of the encode figure).
  std::vector<std::uint8_t> yuv(static_cast<std::size_t>(W) * H * 3 / 2);
  std::uint8_t* py = yuv.data();
  std::uint8_t* pu = py + static_cast<std::size_t>(W) * H;
  std::uint8_t* pv = pu + static_cast<std::size_t>(W / 2) * (H / 2);

  std::int64_t ts = 0;
  const auto frameDuration = std::chrono::milliseconds(33);

  // Warm-up, untimed: the first picture (IDR), the pools and the capturer's first frame, and
  // then until the rate control has paid for the IDR picture (it skips pictures until then):
  // five pictures in a row with output.
  for (int i = 0, inRow = 0; inRow < 5; ++i) {
    if (i == 300) return state.SkipWithError("the encoder skips every picture");
    paint.step(ch);
    auto f = cap.grab();
    if (!f.ok()) return state.SkipWithError(f.error().text().c_str());
    auto out = (*enc)->Encode(*f, ts += 33);
    if (!out.ok()) return state.SkipWithError(out.error().text().c_str());
    inRow = out->bytes.empty() ? 0 : inRow + 1;
    cap.settle();
  }

  std::vector<double> total, grab, encode, write, convert;
  double bytes = 0;
  int skipped = 0;
  for (auto _ : state) {
    // One iteration is one frame that ends as a sample on the track. A picture the rate
    // control skips ends at the encoder: it is counted in `skipped` and the screen changes
    // again, and only the frame that is written is timed.
    for (int attempt = 0;; ++attempt) {
      if (attempt == 30) return state.SkipWithError("the encoder skipped 30 pictures in a row");
      paint.step(ch);

      const auto t0 = clock_::now();
      auto f = cap.grab();
      const auto t1 = clock_::now();
      if (!f.ok()) return state.SkipWithError(f.error().text().c_str());
      auto out = (*enc)->Encode(*f, ts += 33);
      const auto t2 = clock_::now();
      if (!out.ok()) return state.SkipWithError(out.error().text().c_str());
      if (!out->bytes.empty()) {
        std::string_view b(reinterpret_cast<const char*>(out->bytes.data()), out->bytes.size());
        if (!(*track)->writeSample(b, frameDuration).ok())
          return state.SkipWithError("writeSample failed on the loopback track");
      }
      const auto t3 = clock_::now();

      // Untimed: the conversion alone on the same frame, then the leftover damage.
      const auto c0 = clock_::now();
      video::convert420(*f, W, H, py, W, pu, pv, W / 2, false);
      benchmark::ClobberMemory();
      const auto c1 = clock_::now();
      f->Release();
      cap.settle();

      if (out->bytes.empty()) {
        ++skipped;
        continue;
      }
      state.SetIterationTime(std::chrono::duration<double>(t3 - t0).count());
      total.push_back(ms(t3 - t0));
      grab.push_back(ms(t1 - t0));
      encode.push_back(ms(t2 - t1));
      write.push_back(ms(t3 - t2));
      convert.push_back(ms(c1 - c0));
      bytes += static_cast<double>(out->bytes.size());
      break;
    }
  }
  (*enc)->Close();
  pc->close();

  const figures mine{mean(total), median(total)};
  state.counters["mean_ms"] = mine.mean;
  state.counters["median_ms"] = mine.median;
  state.counters["grab_ms"] = mean(grab);
  state.counters["encode_ms"] = mean(encode);
  state.counters["convert_ms"] = mean(convert);
  state.counters["write_ms"] = mean(write);
  state.counters["kB/frame"] =
      total.empty() ? 0 : bytes / 1000.0 / static_cast<double>(total.size());
  state.counters["skipped"] = skipped;
  if (m == method::standard) {
    references()[ch] = mine;
    state.SetLabel(cap.name());
    return;
  }
  auto ref = references().find(ch);
  if (ref == references().end() || ref->second.median <= 0) {
    state.SetLabel(cap.name() + "; no standard-copy run of this change for the ratio");
    return;
  }
  state.counters["fast/std_median"] = mine.median / ref->second.median;
  state.counters["fast/std_mean"] = mine.mean / ref->second.mean;
  state.SetLabel(cap.name());
}

}  // namespace

int main(int argc, char** argv) {
  // The standard copy of each change runs first: it is the reference of the fast run after it.
  for (change ch : {change::fill, change::scroll}) {
    for (method m : {method::standard, method::fast}) {
      std::string name = std::string("CaptureToSample/") + changeName(ch) + "/" +
                         (m == method::fast ? "fast" : "standard");
      benchmark::RegisterBenchmark(name.c_str(), BM_CaptureToSample, ch, m)
          ->UseManualTime()
          ->MinTime(2.0)
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
