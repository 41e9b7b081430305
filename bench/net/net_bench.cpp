// A download through the tools channel over the real WebRTC stack (our agent end and a
// webrtcbin viewer in one process, on loopback), against the raw data channel of the same
// connection carrying the same number of messages of the same size with the same back-pressure
// (at most 4 MiB queued). The viewer announces 64 KiB a message, as aiortc does, so that both
// carry whole 64 KiB messages. Alternating rounds; the figure is the median ratio with its spread.
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "../support/interleave.h"
#include "peer.h"
#include "rtc/rtc.h"
#include "tools/tools.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kFileSize = 4u << 20;
constexpr std::size_t kLimit = 65536;
// {"data":"...","ev":"fs.chunk","id":"g"}: 36 bytes around the base64 text.
constexpr std::size_t kPiece = (kLimit - 36) / 4 * 3;
constexpr std::size_t kPieces = (kFileSize + kPiece - 1) / kPiece;

struct Agent {
  std::mutex mu;
  std::condition_variable cv;
  rtc::DataChannelPtr tools, raw;
};

}  // namespace

int main() {
  setenv("ORVANE_RTC_LOCAL_ADDR", "127.0.0.1", 1);
  gst_init(nullptr, nullptr);
  char tmpl[] = "/tmp/orvane-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string file = dir + "/data.bin";
  {
    std::ofstream f(file, std::ios::binary);
    std::string block(1 << 16, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + 7);
    for (std::size_t n = 0; n < kFileSize; n += block.size()) f.write(block.data(), block.size());
  }
  int status = 0;
  {
    auto pc = rtc::newPeerConnection({});
    if (!pc) {
      std::printf("net bench: %s\n", pc.error().text().c_str());
      return 1;
    }
    util::Event closed;
    Agent a;
    (*pc)->onDataChannel([&](rtc::DataChannelPtr ch) {
      std::lock_guard lk(a.mu);
      if (ch->label() == "tools") {
        tools::ToolsContext ctx;
        ctx.closed = &closed;
        tools::handleTools(ch, ctx);
        a.tools = ch;
      } else {
        a.raw = ch;
      }
      a.cv.notify_all();
    });
    rtctest::Viewer viewer(false);
    auto vtools = viewer.createChannel("tools");
    auto vraw = viewer.createChannel("raw");
    auto conn = rtctest::connect(viewer, *pc, false, "max-message-size:65536");
    {
      std::unique_lock lk(a.mu);
      a.cv.wait_for(lk, 20s, [&] { return a.tools && a.raw; });
    }
    if (!conn.error.empty() || !a.tools || !a.raw || !vtools->waitOpen(20s) ||
        !vraw->waitOpen(20s)) {
      std::printf("net bench: no connection %s\n", conn.error.c_str());
      return 1;
    }
    const std::string msg(kLimit, 'A');
    const std::string req = R"({"id":"g","op":"fs.get","path":")" + file + "\"}";
    std::size_t rawSeen = 0, toolsSeen = 0;
    bool failed = false;
    auto raw = [&] {
      for (std::size_t i = 0; i < kPieces; ++i) {
        while (a.raw->bufferedAmount() > (4u << 20)) std::this_thread::sleep_for(1ms);
        if (!a.raw->sendText(msg)) failed = true;
      }
      rawSeen += kPieces;
      if (!vraw->waitMessages(rawSeen, 60s)) failed = true;
    };
    auto download = [&] {
      (void)vtools->send(req, true);
      toolsSeen += kPieces + 2;
      if (!vtools->waitMessages(toolsSeen, 60s)) failed = true;
    };
    auto s = benchsupport::interleave(download, raw, 8, 1);
    if (failed) {
      std::printf("net bench: a transfer did not complete\n");
      status = 1;
    } else {
      benchsupport::printRatio("download time / raw data channel", s, "4 MiB, webrtcbin");
      std::printf(
          "download / raw throughput (webrtcbin): %.2f (p10 %.2f, p90 %.2f); raw %.1f MB/s of messages, "
          "download %.1f MB/s of the file\n",
          1 / s.median, 1 / s.p90, 1 / s.p10, static_cast<double>(kPieces * kLimit) / s.referenceUs,
          static_cast<double>(kFileSize) / s.candidateUs);
    }
    closed.raise();
    (*pc)->close();
    viewer.close();
  }
  std::filesystem::remove_all(dir);
  return status;
}
