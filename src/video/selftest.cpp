#include "video/selftest.h"

#include <fmt/format.h>

#include <optional>

#include "video/rate.h"

namespace video {

namespace {

using clock = std::chrono::steady_clock;

// One grab: a frame, no frame (nothing changed) or an error.
using grabResult = util::Result<std::optional<Frame>>;

}  // namespace

util::Status selfTestWith(std::ostream& out, std::chrono::nanoseconds duration, int fps,
                          screenSource& screen, const encoderFactory& newEncoder) {
  MonitorListPtr mons = screen.monitors();
  if (!mons || mons->empty()) return util::fail("no monitors found");
  const MonitorRect mon = mons->front();
  out << fmt::format("Monitor 1: {}x{} (of {})\n", mon.width(), mon.height(), mons->size());

  fastCapturerPtr fast;
  std::string captureName = standardCopyName;
  {
    auto opened = screen.openFast(mon);
    if (opened.ok()) {
      fast = std::move(opened).value();
      captureName = fast->Name();
    } else {
      out << fmt::format("GPU capture: not used ({})\n", opened.error().text());
    }
  }
  struct closer {
    fastCapturerPtr& c;
    ~closer() {
      if (c) c->Close();
    }
  } closeFast{fast};
  out << fmt::format("Capture: {}\n", captureName);

  // A frame rate below 1 would make the timeout meaningless; treat it as 1.
  const int timeoutMs = 1000 / std::max(fps, 1);
  auto grab = [&]() -> grabResult {
    if (fast) return fast->Grab(timeoutMs);
    auto f = screen.copy(mon);
    if (!f.ok()) return util::fail(f.error());
    return std::optional<Frame>(std::move(f).value());
  };

  std::optional<Frame> frame;
  for (int i = 0; i < 50 && !frame; ++i) {
    auto g = grab();
    if (!g.ok()) return util::fail("capture failed: " + g.error().text());
    frame = std::move(g).value();
  }
  if (!frame) {
    return util::fail("no frame captured (screen idle with GPU capture: move the mouse and retry)");
  }

  const int w = frame->W & ~1, h = frame->H & ~1;
  const int bitrate = static_cast<int>(targetBitrate(8000000, w, h, fps));
  auto made = newEncoder(w, h, bitrate, static_cast<float>(fps));
  if (!made.ok()) {
    frame->Release();
    return util::fail("no H.264 encoder: " + made.error().text());
  }
  encoderPtr enc = std::move(made).value();
  struct encCloser {
    encoderPtr& e;
    ~encCloser() { e->Close(); }
  } closeEnc{enc};
  out << fmt::format("Encoder: {}\n", enc->Name());

  const clock::time_point start = clock::now();
  long frames = 0, idle = 0;
  std::chrono::nanoseconds captureTime{0}, encodeTime{0};
  std::uint64_t bytes = 0;
  while (clock::now() - start < duration) {
    if (!frame) {
      auto t0 = clock::now();
      auto g = grab();
      if (!g.ok()) return util::fail("capture failed: " + g.error().text());
      captureTime += clock::now() - t0;
      frame = std::move(g).value();
      if (!frame) {
        ++idle;
        continue;
      }
    }
    auto t0 = clock::now();
    auto ts = std::chrono::duration_cast<std::chrono::milliseconds>(t0 - start).count();
    auto r = enc->Encode(*frame, ts);
    encodeTime += clock::now() - t0;
    frame->Release();
    frame.reset();
    if (!r.ok()) return util::fail("encode failed: " + r.error().text());
    ++frames;
    bytes += r->bytes.size();
  }
  if (frame) frame->Release();
  const double elapsed = std::chrono::duration<double>(clock::now() - start).count();

  if (frames > 0) {
    using us = std::chrono::microseconds;
    double capAvg = static_cast<double>(std::chrono::duration_cast<us>(captureTime).count()) /
                    1000.0 / static_cast<double>(idle + frames);
    double encAvg = static_cast<double>(std::chrono::duration_cast<us>(encodeTime).count()) /
                    1000.0 / static_cast<double>(frames);
    out << fmt::format("Frames encoded: {} in {:.1f}s ({} idle polls)\n", frames, elapsed, idle);
    out << fmt::format("Average capture: {:.1f} ms   encode: {:.1f} ms\n", capAvg, encAvg);
    out << fmt::format("Max throughput: ~{:.0f} fps   Bitrate: {:.1f} Mbps\n",
                       1000.0 / (capAvg + encAvg),
                       static_cast<double>(bytes) * 8.0 / elapsed / 1000000.0);
  } else {
    out << "No changed frames during the test (screen was still).\n";
  }
  return util::ok();
}

util::Status SelfTest(std::ostream& out, std::chrono::nanoseconds duration, int fps) {
  auto screen = systemScreen();
  return selfTestWith(out, duration, fps, *screen, newVideoEncoder);
}

}  // namespace video
