// The self-test's figure on a private 1080p Xvfb while a full-screen animation runs (a solid
// background whose colour changes every frame and a moving bar, drawn 120 times a second, so
// that every grab finds a change): frames per second that capture + encode allow, as the
// self-test reports it ("Max throughput"), with the capture and encode averages. Reference of
// the same run: the self-test with the standard screen copy instead of the fast capture, in
// alternating rounds.
#include <atomic>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/interleave.h"
#include "support/xvfb.h"
#include "video/capture.h"
#include "video/encoder.h"
#include "video/selftest.h"

#include <X11/Xlib.h>  // last: the X11 headers' macros (Status, None) clash with ours

namespace {

using benchsupport::detail::quantile;

// The system's screen without its fast capture: the self-test falls back to the standard copy.
class standardOnly final : public video::screenSource {
 public:
  video::MonitorListPtr monitors() override { return sys_->monitors(); }
  util::Result<video::fastCapturerPtr> openFast(const video::MonitorRect&) override {
    return util::fail("left out for the reference");
  }
  util::Result<video::Frame> copy(const video::MonitorRect& r) override { return sys_->copy(r); }

 private:
  std::shared_ptr<video::screenSource> sys_ = video::systemScreen();
};

struct report {
  double captureMs = 0, encodeMs = 0;
  bool ok = false;
  double fps() const { return 1000.0 / (captureMs + encodeMs); }
};

report selfTest(video::screenSource& src, std::chrono::milliseconds d) {
  std::ostringstream out;
  report r;
  auto st = video::selfTestWith(out, d, 60, src, video::newVideoEncoder);
  if (!st.ok()) {
    std::printf("self-test failed: %s\n", st.error().text().c_str());
    return r;
  }
  const std::string text = out.str();
  const auto at = text.find("Average capture: ");
  r.ok = at != std::string::npos &&
         std::sscanf(text.c_str() + at, "Average capture: %lf ms   encode: %lf ms", &r.captureMs,
                     &r.encodeMs) == 2;
  return r;
}

// Repaints the whole screen until stopped.
class animation {
 public:
  animation() : t_([this] { run(); }) {}
  ~animation() {
    stop_ = true;
    t_.join();
  }

 private:
  void run() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    Window root = DefaultRootWindow(d);
    GC gc = XCreateGC(d, root, 0, nullptr);
    XSetSubwindowMode(d, gc, IncludeInferiors);
    for (unsigned n = 0; !stop_; ++n) {
      XSetForeground(d, gc,
                     ((n * 7u) & 0xffu) << 16 | ((n * 13u) & 0xffu) << 8 | ((n * 3u) & 0xffu));
      XFillRectangle(d, root, gc, 0, 0, 1920, 1080);
      XSetForeground(d, gc, 0xffffff);
      XFillRectangle(d, root, gc, static_cast<int>((n * 9u) % (1920u - 240u)), 0, 240, 1080);
      XSync(d, False);
      std::this_thread::sleep_for(std::chrono::microseconds(8333));
    }
    XFreeGC(d, gc);
    XCloseDisplay(d);
  }
  std::atomic<bool> stop_{false};
  std::thread t_;
};

}  // namespace

int main() {
  testsupport::Xvfb* x = testsupport::sharedXvfb();
  if (!x) {
    std::printf("self-test bench: skipped (no Xvfb)\n");
    return 0;
  }
  x->exportDisplay();
  constexpr int rounds = 6;
  constexpr auto each = std::chrono::milliseconds(2500);
  animation anim;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto fast = video::systemScreen();
  standardOnly standard;
  std::vector<double> ratios, fps, refFps, cap, enc, refCap, refEnc;
  for (int r = 0; r < rounds; ++r) {
    report a, b;
    if (r % 2 == 0) {
      a = selfTest(*fast, each);
      b = selfTest(standard, each);
    } else {
      b = selfTest(standard, each);
      a = selfTest(*fast, each);
    }
    if (!a.ok || !b.ok) return 1;
    ratios.push_back(a.fps() / b.fps());
    fps.push_back(a.fps());
    refFps.push_back(b.fps());
    cap.push_back(a.captureMs);
    enc.push_back(a.encodeMs);
    refCap.push_back(b.captureMs);
    refEnc.push_back(b.encodeMs);
  }
  std::printf(
      "self-test 1080p, full-screen animation: %.1f fps (p10 %.1f, p90 %.1f; capture %.1f ms, "
      "encode %.1f ms) = %.2fx (p10 %.2f, p90 %.2f; %d rounds) the standard copy's %.1f fps "
      "(capture %.1f ms, encode %.1f ms); goal 60 fps\n",
      quantile(fps, 0.5), quantile(fps, 0.1), quantile(fps, 0.9), quantile(cap, 0.5),
      quantile(enc, 0.5), quantile(ratios, 0.5), quantile(ratios, 0.1), quantile(ratios, 0.9),
      rounds, quantile(refFps, 0.5), quantile(refCap, 0.5), quantile(refEnc, 0.5));
  return 0;
}
