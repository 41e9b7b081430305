// WebRTC stack figures on loopback: connection set-up and data-channel throughput between our
// agent end and a webrtcbin viewer in the same process. Each figure comes with a reference
// measured in the same run (a bare webrtcbin pipeline start/stop; memcpy of the same bytes),
// so ratios stay comparable between machines.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "peer.h"
#include "rtc/rtc.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Watch {
  std::mutex mu;
  std::condition_variable cv;
  Clock::time_point connected{}, firstMessage{};
  rtc::DataChannelPtr channel;
};

// Time to start and stop a webrtcbin pipeline: the fixed cost every connection pays.
double pipelineReferenceMs() {
  auto t0 = Clock::now();
  GstElement* p = gst_pipeline_new(nullptr);
  GstElement* w = gst_element_factory_make("webrtcbin", nullptr);
  gst_bin_add(GST_BIN(p), w);
  gst_element_set_state(p, GST_STATE_PLAYING);
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(p);
  return ms(Clock::now() - t0);
}

void BM_ConnectAndFirstMessage(benchmark::State& state) {
  double connectSum = 0, firstSum = 0, refSum = 0;
  for (auto _ : state) {
    refSum += pipelineReferenceMs();
    auto pc = rtc::newPeerConnection({});
    if (!pc) {
      state.SkipWithError(pc.error().text().c_str());
      return;
    }
    Watch w;
    (*pc)->onStateChange([&](rtc::PeerState s) {
      std::lock_guard lk(w.mu);
      if (s == rtc::PeerState::Connected) w.connected = Clock::now();
      w.cv.notify_all();
    });
    (*pc)->onDataChannel([&](rtc::DataChannelPtr ch) {
      ch->onMessage([&](std::string, bool) {
        std::lock_guard lk(w.mu);
        if (w.firstMessage == Clock::time_point{}) w.firstMessage = Clock::now();
        w.cv.notify_all();
      });
      std::lock_guard lk(w.mu);
      w.channel = ch;
    });
    rtctest::Viewer viewer(false);
    auto vch = viewer.createChannel("input");
    std::atomic<bool> stop{false};
    // The viewer sends as soon as its channel is open, as the real viewer does.
    std::thread sender([&] {
      if (vch->waitOpen(20s) && !stop) vch->send("{\"t\":\"hello\"}", true);
    });
    auto t0 = Clock::now();
    auto conn = rtctest::connect(viewer, *pc, false);
    if (!conn.error.empty()) {
      stop = true;
      sender.join();
      state.SkipWithError(conn.error.c_str());
      return;
    }
    {
      std::unique_lock lk(w.mu);
      w.cv.wait_for(lk, 20s, [&] {
        return w.connected != Clock::time_point{} && w.firstMessage != Clock::time_point{};
      });
    }
    stop = true;
    sender.join();
    connectSum += ms(w.connected - t0);
    firstSum += ms(w.firstMessage - t0);
    (*pc)->close();
    viewer.close();
  }
  double n = static_cast<double>(state.iterations());
  state.counters["connected_ms"] = connectSum / n;
  state.counters["first_msg_ms"] = firstSum / n;
  state.counters["ref_pipeline_ms"] = refSum / n;
  state.counters["connected_per_ref"] = connectSum / refSum;
  state.counters["first_msg_per_ref"] = firstSum / refSum;
}
BENCHMARK(BM_ConnectAndFirstMessage)->Iterations(5)->Unit(benchmark::kMillisecond);

// Agent -> viewer, 64 KiB binary messages, keeping at most 4 MiB queued as the tools channel
// does.
void BM_DataChannelThroughput64K(benchmark::State& state) {
  auto pc = rtc::newPeerConnection({});
  if (!pc) {
    state.SkipWithError(pc.error().text().c_str());
    return;
  }
  Watch w;
  (*pc)->onDataChannel([&](rtc::DataChannelPtr ch) {
    std::lock_guard lk(w.mu);
    w.channel = ch;
    w.cv.notify_all();
  });
  rtctest::Viewer viewer(false);
  auto vch = viewer.createChannel("tools");
  auto conn = rtctest::connect(viewer, *pc, false, "max-message-size:262144");
  rtc::DataChannelPtr ch;
  {
    std::unique_lock lk(w.mu);
    w.cv.wait_for(lk, 20s, [&] { return w.channel != nullptr; });
    ch = w.channel;
  }
  if (!conn.error.empty() || !ch || !vch->waitOpen(20s)) {
    state.SkipWithError("no connection");
    return;
  }
  const std::string msg(65536, 'x');
  const std::size_t perIter = 256;  // 16 MiB
  std::size_t sent = 0;
  double seconds = 0, refSeconds = 0;
  std::string dst(msg.size(), '\0');
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (std::size_t i = 0; i < perIter; i++) {
      while (ch->bufferedAmount() > (4u << 20)) std::this_thread::sleep_for(1ms);
      if (!ch->sendBinary(msg)) {
        state.SkipWithError("send failed");
        return;
      }
      sent++;
    }
    if (!vch->waitMessages(sent, 60s)) {
      state.SkipWithError("messages lost");
      return;
    }
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    auto r0 = Clock::now();
    for (std::size_t i = 0; i < perIter; i++) {
      std::memcpy(dst.data(), msg.data(), msg.size());
      benchmark::DoNotOptimize(dst.data());
    }
    refSeconds += std::chrono::duration<double>(Clock::now() - r0).count();
  }
  double mb = static_cast<double>(sent * msg.size()) / 1e6;
  state.counters["MB_per_s"] = mb / seconds;
  state.counters["ref_memcpy_MB_per_s"] = mb / refSeconds;
  state.counters["ratio_to_memcpy"] = refSeconds / seconds;
  (*pc)->close();
  viewer.close();
}
BENCHMARK(BM_DataChannelThroughput64K)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  setenv("ORVANE_RTC_LOCAL_ADDR", "127.0.0.1", 1);
  gst_init(nullptr, nullptr);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
