// A script that prints far more than the capture limit: RunScript (temporary file, capped
// collector, waiting task) against the reference of starting the same shell command and
// draining its pipe. The ratio shows what the script machinery adds; the captured output stays
// at the limit plus the marker whatever is printed.
#include <benchmark/benchmark.h>

#include <chrono>

#include "platform/exec.h"
#include "tools/script.h"

namespace {

std::string script(std::int64_t mib) {
  return "head -c " + std::to_string(mib << 20) + " /dev/zero";
}

void BM_Reference_DrainPipe(benchmark::State& state) {
  for (auto _ : state) {
    platform::ProcessOptions opts;
    opts.argv = {"sh", "-c", script(state.range(0))};
    opts.pipeStdin = false;
    auto p = platform::startProcess(opts);
    if (!p) {
      state.SkipWithError(p.error().text().c_str());
      return;
    }
    char buf[16384];
    std::size_t total = 0;
    for (;;) {
      auto n = (*p)->read(buf, sizeof buf);
      if (!n || *n == 0) break;
      total += *n;
    }
    benchmark::DoNotOptimize(total);
    (*p)->wait();
  }
  state.SetBytesProcessed(state.iterations() * (state.range(0) << 20));  // per real second
}

void BM_RunScript(benchmark::State& state) {
  std::size_t kept = 0;
  for (auto _ : state) {
    auto r = tools::RunScript("sh", script(state.range(0)), std::chrono::seconds(60));
    kept = r.output.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["kept_bytes"] = static_cast<double>(kept);
  state.SetBytesProcessed(state.iterations() * (state.range(0) << 20));  // per real second
}

}  // namespace

BENCHMARK(BM_Reference_DrainPipe)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RunScript)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
