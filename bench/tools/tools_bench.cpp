// Download throughput through the tools channel (file read, base64, JSON, back-pressure) over
// the in-process loopback stack, against the raw throughput of the same channel carrying the
// same number of messages of the same size. The two are timed in alternating rounds, and the
// figure is the median of the per-round ratios with its spread: "download / raw" is the share
// of the raw channel's throughput that a download reaches (goal: 0.8 or more). The same figure
// over the real WebRTC stack is bench_net's.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "../support/interleave.h"
#include "rtc/loopback.h"
#include "tools/tools.h"

namespace {

constexpr std::size_t kFileSize = 8u << 20;
constexpr std::size_t kPieces = (kFileSize + 49151) / 49152;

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

}  // namespace

int main() {
  Rig r;
  const std::string msg(65536 + 37, 'A');  // a whole piece's event
  const std::string req = R"({"id":"g","op":"fs.get","path":")" + r.file + "\"}";
  bool failed = false;
  // Each call opens a fresh channel (so that delivered messages do not pile up) and moves the
  // whole file's worth of messages through it.
  auto raw = [&] {
    auto ch = r.pair.openChannel("raw");
    r.pair.idle();
    auto agent = ch->agentEnd();
    // Sent from a task of its own while the viewer side waits, as a download's pieces are:
    // each delivery then wakes the waiting viewer in both.
    std::thread sender([&] {
      for (std::size_t i = 0; i < kPieces; ++i) (void)agent->sendText(msg);
    });
    if (!ch->waitReceived(kPieces, std::chrono::seconds(30))) failed = true;
    sender.join();
    ch->close();
  };
  auto download = [&] {
    auto ch = r.pair.openChannel("tools");
    r.pair.idle();
    (void)ch->sendText(req);
    if (!ch->waitReceived(kPieces + 2, std::chrono::seconds(60))) failed = true;
    ch->close();
  };
  auto s = benchsupport::interleave(download, raw, 15, 2);
  if (failed) {
    std::printf("download bench: a transfer did not complete\n");
    return 1;
  }
  benchsupport::printRatio("download time / raw channel (loopback)", s, "8 MiB");
  const double mbps = static_cast<double>(kFileSize) / 1e6 / (s.candidateUs / 1e6);
  std::printf(
      "download / raw throughput (loopback): %.2f (p10 %.2f, p90 %.2f); download %.0f MB/s\n",
      1 / s.median, 1 / s.p90, 1 / s.p10, mbps);
  return 0;
}
