// Capture and tile-stream costs. Reference figures of the same run: the standard copy of a
// 1080p monitor (for the fast capturer's grab), and the single-worker pass (for 8 workers).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "support/xvfb.h"
#include "unit/video/capture_fakes.h"
#include "video/capture.h"
#include "video/tiles.h"

#include <X11/Xlib.h>

namespace {

testsupport::Xvfb* screen() {
  static testsupport::Xvfb* x = testsupport::sharedXvfb();
  return x;
}

// Our own client that changes one pixel, so that every grab sees damage.
struct poker {
  Display* d = XOpenDisplay(nullptr);
  GC gc = d ? XCreateGC(d, DefaultRootWindow(d), 0, nullptr) : nullptr;
  unsigned long n = 0;
  ~poker() {
    if (d) {
      XFreeGC(d, gc);
      XCloseDisplay(d);
    }
  }
  void poke() {
    XSetForeground(d, gc, ++n & 0xffffff);
    XDrawPoint(d, DefaultRootWindow(d), gc, static_cast<int>(n % 1920), 500);
    XSync(d, False);
  }
};

void BM_StandardCopy1080p(benchmark::State& state) {
  if (!screen()) return state.SkipWithError("no Xvfb");
  auto pool = std::make_shared<video::framePool>();
  for (auto _ : state) {
    auto f = video::standardCopy({0, 0, 1920, 1080}, pool);
    if (!f.ok()) return state.SkipWithError(f.error().text().c_str());
    benchmark::DoNotOptimize(f->Pix.data());
  }
}
BENCHMARK(BM_StandardCopy1080p)->Unit(benchmark::kMillisecond);

// A grab of a changed 1080p screen: waiting for the damage event, fetching the damaged region
// and copying the pixels out of the shared segment into a pooled frame.
void BM_FastGrab1080p(benchmark::State& state) {
  if (!screen()) return state.SkipWithError("no Xvfb");
  auto cap = video::newFastCapturer({0, 0}, {1920, 1080});
  if (!cap.ok()) return state.SkipWithError(cap.error().text().c_str());
  poker p;
  (void)(*cap)->Grab(10);  // the first frame is always delivered
  for (auto _ : state) {
    state.PauseTiming();
    p.poke();
    state.ResumeTiming();
    auto f = (*cap)->Grab(1000);
    if (!f.ok() || !f->has_value()) return state.SkipWithError("no frame after a change");
  }
}
BENCHMARK(BM_FastGrab1080p)->Unit(benchmark::kMillisecond);

// A still screen: what one Grab costs when nothing changed (time-out 1 ms).
void BM_FastGrabStill(benchmark::State& state) {
  if (!screen()) return state.SkipWithError("no Xvfb");
  auto cap = video::newFastCapturer({0, 0}, {1920, 1080});
  if (!cap.ok()) return state.SkipWithError(cap.error().text().c_str());
  (void)(*cap)->Grab(10);
  for (auto _ : state) benchmark::DoNotOptimize((*cap)->Grab(1));
}
BENCHMARK(BM_FastGrabStill)->Unit(benchmark::kMillisecond);

video::Frame busy1080p() {
  video::Frame f = capfake::solidFrame(1920, 1080, 0);
  for (int y = 0; y < 1080; ++y)
    for (int x = 0; x < 1920; ++x) {
      std::uint8_t* p = f.Pix.data() + static_cast<std::size_t>(y) * f.Stride + 4 * x;
      p[0] = static_cast<std::uint8_t>(x ^ y);
      p[1] = static_cast<std::uint8_t>((x * y) >> 4);
      p[2] = static_cast<std::uint8_t>(x / 8 + y / 8);
    }
  return f;
}

// One stream pass with a scripted 1080p screen; range(0) workers, range(1) 1 = every tile
// resent (a "refresh"), 0 = one tile changed.
void BM_TilePass1080p(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  const bool full = state.range(1) == 1;
  static const video::Frame picture = busy1080p();
  capfake::scriptedScreen src;
  src.mons = {{0, 0, 1920, 1080}};
  auto pool = std::make_shared<video::framePool>();
  std::uint8_t poke = 0;
  src.copyFn = [&](const video::MonitorRect&) -> util::Result<video::Frame> {
    video::Frame f = video::poolFrame(pool, 1920, 1080, 1920 * 4, true);
    std::memcpy(f.Pix.data(), picture.Pix.data(), picture.Pix.size());
    f.Pix[static_cast<std::size_t>(500) * f.Stride + 4 * 700] = ++poke;
    return f;
  };
  capfake::session s;
  s.settings.fps = 1000000;  // no pacing wait
  auto ch = std::make_shared<capfake::recordingChannel>();
  video::tileStream ts(s.link(), ch, src, {}, workers);
  ts.pass();
  ch->take();
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (full) {
      std::lock_guard lk(s.mu);
      s.settings.full = true;
    }
    ts.pass();
    for (const std::string& m : ch->take()) bytes += m.size();
  }
  state.counters["bytes/pass"] =
      benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_TilePass1080p)
    ->ArgNames({"workers", "full"})
    ->Args({1, 1})
    ->Args({8, 1})
    ->Args({1, 0})
    ->Args({8, 0})
    ->Unit(benchmark::kMillisecond);

// The copy the scripted screen makes in every pass above, to subtract from those figures.
void BM_ScriptedCopyOnly(benchmark::State& state) {
  static const video::Frame picture = busy1080p();
  auto pool = std::make_shared<video::framePool>();
  for (auto _ : state) {
    video::Frame f = video::poolFrame(pool, 1920, 1080, 1920 * 4, true);
    std::memcpy(f.Pix.data(), picture.Pix.data(), picture.Pix.size());
    benchmark::DoNotOptimize(f.Pix.data());
  }
}
BENCHMARK(BM_ScriptedCopyOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
