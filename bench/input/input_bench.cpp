// Costs of injection and clipboard transfers. References of the same run: an empty job on the
// desktop thread (every injected event costs at least that), and reading the agent's own
// clipboard text (no X transfer).
#include <benchmark/benchmark.h>

#include <string>

#include "platform/clipboard.h"
#include "platform/desktop.h"
#include "platform/input.h"
#include "support/xvfb.h"
#include "util/text.h"

namespace {

bool haveX() {
  static bool ok = [] {
    auto* x = testsupport::sharedXvfb();
    if (x) x->exportDisplay();
    return x != nullptr;
  }();
  return ok;
}

void BM_DesktopRoundTrip(benchmark::State& state) {
  if (!haveX()) return state.SkipWithError("no Xvfb");
  for (auto _ : state) platform::runOnDesktop([] {});
}
BENCHMARK(BM_DesktopRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_MouseMove(benchmark::State& state) {
  if (!haveX()) return state.SkipWithError("no Xvfb");
  auto& inj = platform::systemInjector();
  double x = 0;
  for (auto _ : state) {
    inj.MouseMove({0, 0, 1920, 1080}, x, 0.5);
    x = x > 1 ? 0 : x + 0.01;
  }
}
BENCHMARK(BM_MouseMove)->Unit(benchmark::kMicrosecond);

// A character on the keyboard against one typed through a rebound spare keycode (a new
// binding for every character: 40 distinct characters cycle through the spares).
void BM_TypeCharOnKey(benchmark::State& state) {
  if (!haveX()) return state.SkipWithError("no Xvfb");
  for (auto _ : state) platform::systemInjector().TypeText("a");
}
BENCHMARK(BM_TypeCharOnKey)->Unit(benchmark::kMicrosecond);

void BM_TypeCharRebound(benchmark::State& state) {
  if (!haveX()) return state.SkipWithError("no Xvfb");
  char32_t c = 0x0410;
  for (auto _ : state) {
    std::string s;
    util::appendRune(s, c);
    platform::systemInjector().TypeText(s);
    c = c >= 0x0410 + 39 ? 0x0410 : c + 1;
  }
}
BENCHMARK(BM_TypeCharRebound)->Unit(benchmark::kMicrosecond);

const std::string& mib() {
  static const std::string s(1048575, 'x');
  return s;
}

void BM_ClipboardOwnRead1MiB(benchmark::State& state) {
  if (!haveX()) return state.SkipWithError("no Xvfb");
  auto a = platform::newSystemClipboard({});
  if (!a->SetClipboard(mib())) return state.SkipWithError("set failed");
  for (auto _ : state) benchmark::DoNotOptimize(a->GetClipboard());
}
BENCHMARK(BM_ClipboardOwnRead1MiB)->Unit(benchmark::kMillisecond);

// Another client reads 1 MiB from the agent: in one property, and in 64 KiB INCR pieces.
void BM_ClipboardTransfer1MiB(benchmark::State& state) {
  if (!haveX()) return state.SkipWithError("no Xvfb");
  platform::ClipboardTiming t;
  t.maxChunk = static_cast<std::size_t>(state.range(0));
  auto a = platform::newSystemClipboard(t);
  auto b = platform::newSystemClipboard({});
  if (!a->SetClipboard(mib())) return state.SkipWithError("set failed");
  for (auto _ : state) {
    auto r = b->GetClipboard();
    if (!r || r->size() != mib().size()) return state.SkipWithError("transfer failed");
  }
}
BENCHMARK(BM_ClipboardTransfer1MiB)->Arg(0)->Arg(65536)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
