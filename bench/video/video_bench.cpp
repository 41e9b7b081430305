// Colour conversion of a 1920x1080 BGRA frame against libyuv (a speed reference only: its
// chroma is not the exact formula), and OpenH264 encode time per 1080p frame for a still, a
// scrolling and a fully changing picture. Ratios against the references are printed at the end,
// with the kernel in use, the bands, the pool's workers and how many of them really ran a band
// per call, the pool's own cost on arithmetic alone, and a frame's conversion after a pause of
// 33 ms (the video loop's case: the workers sleep between frames).
#include <benchmark/benchmark.h>
#include <libyuv/convert.h>
#include <libyuv/convert_from_argb.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../support/interleave.h"
#include "util/pool.h"
#include "video/encoder.h"
#include "video/yuv.h"

namespace {

constexpr int W = 1920, H = 1080;

const video::Frame& testFrame() {
  static video::Frame f = [] {
    video::Frame fr;
    fr.W = W;
    fr.H = H;
    fr.Stride = 4 * W;
    fr.BGRA = true;
    fr.Pix.resize(static_cast<std::size_t>(fr.Stride) * H);
    std::mt19937 rng(5);
    for (auto& b : fr.Pix) b = static_cast<std::uint8_t>(rng());
    return fr;
  }();
  return f;
}

std::vector<std::uint8_t>& outBuf() {
  static std::vector<std::uint8_t> b(static_cast<std::size_t>(W) * H * 3 / 2);
  return b;
}

// One call of each contender, for the interleaved ratios.
struct planes {
  std::uint8_t *y, *u, *v;
};
planes outPlanes() {
  auto& o = outBuf();
  std::uint8_t* y = o.data();
  std::uint8_t* u = y + W * H;
  return {y, u, u + (W / 2) * (H / 2)};
}
void convertOneBand(bool nv12) {
  const auto& f = testFrame();
  planes p = outPlanes();
  ov_conv420(f.Pix.data(), f.Stride, 1, W, 0, H, p.y, W, p.u, nv12 ? nullptr : p.v,
             nv12 ? W : W / 2, nv12 ? 1 : 0);
  benchmark::ClobberMemory();
}
void convertAllBands(bool nv12) {
  planes p = outPlanes();
  video::convert420(testFrame(), W, H, p.y, W, p.u, nv12 ? nullptr : p.v, nv12 ? W : W / 2, nv12);
  benchmark::ClobberMemory();
}
void convertLibyuv(bool nv12) {
  const auto& f = testFrame();
  planes p = outPlanes();
  if (nv12) {
    libyuv::ARGBToNV12(f.Pix.data(), f.Stride, p.y, W, p.u, W, W, H);
  } else {
    libyuv::ARGBToI420(f.Pix.data(), f.Stride, p.y, W, p.u, W / 2, p.v, W / 2, W, H);
  }
  benchmark::ClobberMemory();
}

// This process's resident memory in MB (VmRSS; 0 where /proc is not there).
double residentMB() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  double kb = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmRSS: %lf kB", &kb) == 1) break;
  }
  std::fclose(f);
  return kb * 1024 / 1e6;
}

void (*const convertAllBandsI420)() = [] { convertAllBands(false); };
void (*const convertLibyuvI420)() = [] { convertLibyuv(false); };
using benchsupport::detail::quantile;

void BM_convert420_single(benchmark::State& st) {
  const bool nv12 = st.range(0) != 0;
  auto& o = outBuf();
  const auto& f = testFrame();
  std::uint8_t* y = o.data();
  std::uint8_t* u = y + W * H;
  std::uint8_t* v = u + (W / 2) * (H / 2);
  for (auto _ : st) {
    ov_conv420(f.Pix.data(), f.Stride, 1, W, 0, H, y, W, u, nv12 ? nullptr : v, nv12 ? W : W / 2,
               nv12 ? 1 : 0);
    benchmark::ClobberMemory();
  }
}

void BM_convert420_bands(benchmark::State& st) {
  const bool nv12 = st.range(0) != 0;
  auto& o = outBuf();
  const auto& f = testFrame();
  std::uint8_t* y = o.data();
  std::uint8_t* u = y + W * H;
  std::uint8_t* v = u + (W / 2) * (H / 2);
  for (auto _ : st) {
    video::convert420(f, W, H, y, W, u, nv12 ? nullptr : v, nv12 ? W : W / 2, nv12);
    benchmark::ClobberMemory();
  }
}

void BM_libyuv(benchmark::State& st) {
  const bool nv12 = st.range(0) != 0;
  auto& o = outBuf();
  const auto& f = testFrame();
  std::uint8_t* y = o.data();
  std::uint8_t* u = y + W * H;
  std::uint8_t* v = u + (W / 2) * (H / 2);
  for (auto _ : st) {
    if (nv12) {
      libyuv::ARGBToNV12(f.Pix.data(), f.Stride, y, W, u, W, W, H);
    } else {
      libyuv::ARGBToI420(f.Pix.data(), f.Stride, y, W, u, W / 2, v, W / 2, W, H);
    }
    benchmark::ClobberMemory();
  }
}

// A desktop-like picture: window areas with text-like strokes; `shift` scrolls it up.
void paintScreen(video::Frame& f, int shift) {
  for (int yy = 0; yy < H; ++yy) {
    int sy = yy + shift;
    for (int x = 0; x < W; ++x) {
      std::uint8_t* p = &f.Pix[static_cast<std::size_t>(yy * f.Stride + 4 * x)];
      bool text = ((sy / 16) % 3 != 0) && ((x * 7 + sy * 13) % 23 < 3) && x > 200 && x < 1700;
      std::uint8_t bg = x < 200 ? 60 : 245;
      std::uint8_t c = text ? 20 : bg;
      p[0] = c;
      p[1] = c;
      p[2] = static_cast<std::uint8_t>(text ? 20 : (x < 200 ? 90 : 245));
      p[3] = 255;
    }
  }
}

void BM_encode(benchmark::State& st) {
  const int kind = static_cast<int>(st.range(0));  // 0 still, 1 scrolling, 2 full change
  auto enc = video::newOpenH264(W, H, 8000000, 30);
  if (!enc.ok()) {
    st.SkipWithError("openh264 init failed");
    return;
  }
  video::Frame frames[2];
  for (auto& f : frames) {
    f.W = W;
    f.H = H;
    f.Stride = 4 * W;
    f.BGRA = true;
    f.Pix.resize(static_cast<std::size_t>(f.Stride) * H);
  }
  paintScreen(frames[0], 0);
  paintScreen(frames[1], 517);
  std::int64_t ts = 0;
  int shift = 0;
  std::size_t bytes = 0;
  // The first (IDR) picture is not what is measured.
  (void)(*enc)->Encode(frames[0], ts);
  for (auto _ : st) {
    st.PauseTiming();
    video::Frame* f = &frames[0];
    if (kind == 1) {
      shift += 8;
      paintScreen(frames[0], shift);
    } else if (kind == 2) {
      // Every picture differs from the one before it everywhere text is.
      f = &frames[(ts / 33) % 2];
    }
    ts += 33;
    st.ResumeTiming();
    auto r = (*enc)->Encode(*f, ts);
    if (r.ok()) bytes += r->bytes.size();
  }
  st.counters["bytes_per_frame"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
  (*enc)->Close();
}

// Frames of a scrolling screen through one encoder, as the video loop runs them: one after
// another (conversion inside Encode), or in two stages (the next picture converted while the
// encoder works on the one before it, as the video loop does for the software encoder).
class scrollFeed {
 public:
  scrollFeed() {
    for (auto& f : frames_) {
      f.W = W;
      f.H = H;
      f.Stride = 4 * W;
      f.BGRA = true;
      f.Pix.resize(static_cast<std::size_t>(f.Stride) * H);
    }
    for (int i = 0; i < 8; ++i) paintScreen(frames_[i], 8 * i);
    auto a = video::newOpenH264(W, H, 8000000, 30);
    auto b = video::newOpenH264(W, H, 8000000, 30);
    if (a.ok() && b.ok()) {
      seq_ = std::move(a).value();
      pipe_ = std::move(b).value();
      (void)seq_->Encode(frames_[0], 0);
      (void)pipe_->Encode(frames_[0], 0);
    }
  }
  bool ok() const { return seq_ && pipe_; }

  // Eight pictures, each converted and encoded before the next one starts.
  void sequential() {
    for (int i = 0; i < 8; ++i) (void)seq_->Encode(frames_[i], ts_ += 33);
  }

  // Eight pictures; picture n + 1 is converted on this thread while a second one encodes n.
  void staged() {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<video::PixBuf> slot;
    bool finished = false;
    std::thread enc([&] {
      for (int i = 0; i < 8; ++i) {
        video::PixBuf pic;
        {
          std::unique_lock<std::mutex> lock(mu);
          cv.wait(lock, [&] { return slot.has_value(); });
          pic = std::move(*slot);
          slot.reset();
        }
        cv.notify_all();
        (void)pipe_->EncodeI420(pic.data(), ts2_ += 33);
        std::lock_guard<std::mutex> lock(mu);
        spare_.push_back(std::move(pic));
      }
      std::lock_guard<std::mutex> lock(mu);
      finished = true;
      cv.notify_all();
    });
    for (int i = 0; i < 8; ++i) {
      video::PixBuf pic;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (!spare_.empty()) {
          pic = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      video::convertI420(frames_[i], W, H, pic);
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return !slot.has_value(); });
      slot = std::move(pic);
      cv.notify_all();
    }
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return finished; });
    }
    enc.join();
  }

  ~scrollFeed() {
    if (seq_) seq_->Close();
    if (pipe_) pipe_->Close();
  }

 private:
  video::Frame frames_[8];
  video::encoderPtr seq_, pipe_;
  std::vector<video::PixBuf> spare_;
  std::int64_t ts_ = 0, ts2_ = 0;
};

BENCHMARK(BM_libyuv)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_convert420_single)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_convert420_bands)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_encode)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Collects real times per run name so the ratios can be printed after the tables.
class ratioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.iterations > 0) {
        times[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;  // seconds per iteration
};

void printRatio(const ratioReporter& rep, const std::string& what, const std::string& ref,
                const char* label) {
  auto a = rep.times.find(what), b = rep.times.find(ref);
  if (a == rep.times.end() || b == rep.times.end() || b->second == 0) return;
  std::printf("%-44s %6.2f x the time of %s\n", label, a->second / b->second, ref.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ratioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  util::WorkerPool& pool = util::WorkerPool::shared();
  std::printf(
      "\nconversion kernel: %s; %zu bands of 1080p; pool of %d workers and the caller\n",
      video::conv420Kernel(),
      video::conversionBands(H, static_cast<int>(std::thread::hardware_concurrency())).size(),
      pool.threads());
  // The conversion figures are taken interleaved with libyuv (30 rounds of 20 calls each).
  using benchsupport::interleave;
  for (bool nv12 : {false, true}) {
    const char* ref = nv12 ? "libyuv ARGBToNV12, one thread" : "libyuv ARGBToI420, one thread";
    auto one = interleave([&] { convertOneBand(nv12); }, [&] { convertLibyuv(nv12); }, 30, 20);
    benchsupport::printRatio(nv12 ? "convert420 NV12, one band" : "convert420 I420, one band", one,
                             ref);
    std::vector<double> helpers;
    auto all = interleave(
        [&] {
          const auto before = pool.stats().helpers;
          convertAllBands(nv12);
          helpers.push_back(static_cast<double>(pool.stats().helpers - before));
        },
        [&] { convertLibyuv(nv12); }, 30, 20);
    benchsupport::printRatio(nv12 ? "convert420 NV12, all bands" : "convert420 I420, all bands",
                             all, ref);
    std::printf("  workers that ran a band, per call: median %.0f (p10 %.0f, p90 %.0f) of %d\n",
                quantile(helpers, 0.5), quantile(helpers, 0.1), quantile(helpers, 0.9),
                pool.threads());
  }
  // The pool's own cost, without the memory traffic that a neighbour's load changes: 8 jobs of
  // 40 us of arithmetic each on the pool against the same 8 on one thread (ideal 0.125).
  {
    auto spin40 = [] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(40);
      while (std::chrono::steady_clock::now() < until) {
      }
    };
    auto r = interleave([&] { pool.run(8, [&](int) { spin40(); }); },
                        [&] {
                          for (int i = 0; i < 8; ++i) spin40();
                        },
                        30, 20);
    benchsupport::printRatio("pool, 8 jobs of 40 us back to back", r, "the same on one thread");
  }
  // As the video loop calls it: one frame's conversion after 33 ms without calls, when the
  // workers sleep; the reference likewise after the same pause.
  {
    std::vector<double> ratios, helpers;
    for (int r = 0; r < 30; ++r) {
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
      const auto before = pool.stats().helpers;
      const double a = benchsupport::detail::timeCalls(convertAllBandsI420, 1);
      helpers.push_back(static_cast<double>(pool.stats().helpers - before));
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
      const double b = benchsupport::detail::timeCalls(convertLibyuvI420, 1);
      ratios.push_back(a / b);
    }
    std::printf(
        "%-40s %5.2fx (p10 %.2f, p90 %.2f; 30 rounds) libyuv ARGBToI420, after the same "
        "pause\n",
        "convert420 I420, all bands, 33 ms apart", quantile(ratios, 0.5), quantile(ratios, 0.1),
        quantile(ratios, 0.9));
    std::printf("  workers that ran a band, per call: median %.0f (p10 %.0f, p90 %.0f) of %d\n",
                quantile(helpers, 0.5), quantile(helpers, 0.1), quantile(helpers, 0.9),
                pool.threads());
  }
  {
    scrollFeed feed;
    if (feed.ok()) {
      auto st = interleave([&] { feed.staged(); }, [&] { feed.sequential(); }, 10, 1);
      benchsupport::printRatio("8 scrolled pictures, two stages", st,
                               "one after another (convert, encode)");
    }
  }
  {
    // What one session's encoder holds: the process's resident memory before and after a 1080p
    // software encoder has encoded a few scrolled pictures (its buffers are zero-filled when
    // made, so resident at once; the figure does not depend on the content).
    video::Frame f;
    f.W = W;
    f.H = H;
    f.Stride = 4 * W;
    f.BGRA = true;
    f.Pix.resize(static_cast<std::size_t>(f.Stride) * H);
    paintScreen(f, 0);
    const double before = residentMB();
    auto enc = video::newOpenH264(W, H, 4000000, 30);
    if (enc.ok()) {
      for (int i = 0; i < 5; ++i) {
        paintScreen(f, 8 * i);
        (void)(*enc)->Encode(f, 33 * i);
      }
      const double after = residentMB();
      std::printf(
          "one 1080p OpenH264 encoder (%d threads): +%.1f MB resident (%.1f MB before it)\n",
          video::openH264Threads(static_cast<int>(std::thread::hardware_concurrency())),
          after - before, before);
      (*enc)->Close();
    }
  }
  printRatio(rep, "BM_encode/1/real_time", "BM_encode/0/real_time", "encode scrolling vs still");
  printRatio(rep, "BM_encode/2/real_time", "BM_encode/0/real_time", "encode full change vs still");
  printRatio(rep, "BM_encode/0/real_time", "BM_convert420_bands/0/real_time",
             "encode still vs its conversion");
  benchmark::Shutdown();
  return 0;
}
