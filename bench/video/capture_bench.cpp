// Capture costs. Reference figure of the same run: the standard copy of a 1080p monitor (for the
// fast capturer's grab). The tile stream's figures are in tiles_bench.cpp.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "support/xvfb.h"
#include "video/capture.h"

#include "../support/x_poker.h"  // last: the X11 headers' Status macro would clash

namespace {

testsupport::Xvfb* screen() {
  static testsupport::Xvfb* x = testsupport::sharedXvfb();
  return x;
}

using benchsupport::poker;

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
    p.poke(static_cast<int>((p.n + 1) % 1920), 500);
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

}  // namespace

BENCHMARK_MAIN();
