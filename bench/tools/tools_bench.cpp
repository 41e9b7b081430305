// Download throughput through the tools channel (file read, base64, JSON, back-pressure) over
// the in-process loopback stack, against the raw throughput of the same channel carrying
// messages of the same size, measured in the same run. The figure that matters is the ratio
// "vs_raw" of the download benchmark.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "rtc/loopback.h"
#include "tools/tools.h"

namespace {

constexpr std::size_t kFileSize = 8u << 20;
constexpr std::size_t kPieces = (kFileSize + 49151) / 49152;
double rawBytesPerSecond = 0;

struct Rig {
  rtc::loopback::Pair pair;
  util::Event closed;
  std::string file;
  Rig() {
    char tmpl[] = "/tmp/orvane-bench-XXXXXX";
    file = std::string(::mkdtemp(tmpl)) + "/data.bin";
    std::ofstream f(file, std::ios::binary);
    std::string block(1 << 16, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + 7);
    for (std::size_t n = 0; n < kFileSize; n += block.size()) f.write(block.data(), block.size());
    pair.agent()->onDataChannel([this](rtc::DataChannelPtr ch) {
      if (ch->label() != "tools") return;
      tools::ToolsContext ctx;
      ctx.closed = &closed;
      tools::handleTools(ch, ctx);
    });
  }
  ~Rig() {
    closed.raise();
    std::filesystem::remove_all(std::filesystem::path(file).parent_path());
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

// The same number of 65536-character text messages that a download of the file produces.
void BM_RawChannel(benchmark::State& state) {
  auto& r = rig();
  const std::string msg(65536 + 40, 'A');
  for (auto _ : state) {
    state.PauseTiming();
    auto ch = r.pair.openChannel("raw");
    r.pair.idle();
    auto agent = ch->agentEnd();
    state.ResumeTiming();
    for (std::size_t i = 0; i < kPieces; ++i) (void)agent->sendText(msg);
    ch->waitReceived(kPieces, std::chrono::seconds(30));
    state.PauseTiming();
    ch->close();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_ToolsDownload(benchmark::State& state) {
  auto& r = rig();
  std::string req = R"({"id":"g","op":"fs.get","path":")" + r.file + "\"}";
  for (auto _ : state) {
    state.PauseTiming();
    auto ch = r.pair.openChannel("tools");
    r.pair.idle();
    state.ResumeTiming();
    (void)ch->sendText(req);
    if (!ch->waitReceived(kPieces + 2, std::chrono::seconds(60))) state.SkipWithError("timed out");
    state.PauseTiming();
    ch->close();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

// Runs the raw reference, then the download, and reports the download's throughput as a
// fraction of the raw one.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> out = runs;
    for (auto& run : out) {
      double bps = run.counters.count("bytes_per_second")
                       ? static_cast<double>(run.counters.at("bytes_per_second"))
                       : 0;
      if (run.benchmark_name().find("BM_RawChannel") != std::string::npos) rawBytesPerSecond = bps;
      if (run.benchmark_name().find("BM_ToolsDownload") != std::string::npos &&
          rawBytesPerSecond > 0)
        run.counters["vs_raw"] = benchmark::Counter(bps / rawBytesPerSecond);
    }
    ConsoleReporter::ReportRuns(out);
  }
};

BENCHMARK(BM_RawChannel)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ToolsDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  return 0;
}
