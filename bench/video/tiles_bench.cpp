// The tile stream's cost per pass, every figure a ratio against a reference timed in alternating
// rounds of the same run (bench/support/interleave.h):
// - a full 1080p frame on 8 workers (every tile new, and a "refresh" of a picture that stands
//   still), the damage-driven pass against the pass as it was before it followed the damage
//   (a whole copy of the screen, every tile hashed in row bands, then the changed ones encoded);
// - a one-tile change against the full frame, for the damage-driven pass and for the old one;
// - on a private Xvfb, through the real capture: the agent's CPU on a still screen at 20 passes
//   a second (damage-driven against a whole standard copy each pass), and a one-pixel change.
#include <sys/resource.h>
#include <xxhash.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "../support/interleave.h"
#include "support/xvfb.h"
#include "unit/video/capture_fakes.h"
#include "util/pool.h"
#include "video/capture.h"
#include "video/capture_loop.h"
#include "video/tiles.h"

#include "../support/x_poker.h"  // last: the X11 headers' Status macro would clash

namespace {

using benchsupport::interleave;
using video::Frame;
using video::MonitorRect;

constexpr int W = 1920, H = 1080;

// As benchsupport::printRatio, with three decimals: some of these ratios are far below 0.1.
void show(const char* label, const benchsupport::ratioStats& s, const char* reference) {
  std::printf("%-40s %6.3fx (p10 %.3f, p90 %.3f; %d rounds) %9.1f us vs %9.1f us %s\n", label,
              s.median, s.p10, s.p90, s.rounds, s.candidateUs, s.referenceUs, reference);
}

Frame busy1080p(int salt) {
  Frame f = capfake::solidFrame(W, H, 0);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      std::uint8_t* p = f.Pix.data() + static_cast<std::size_t>(y) * f.Stride + 4 * x;
      p[0] = static_cast<std::uint8_t>((x ^ y) + salt);
      p[1] = static_cast<std::uint8_t>((x * y) >> 4);
      p[2] = static_cast<std::uint8_t>(x / 8 + y / 8 + salt * 3);
    }
  return f;
}

// The scripted screen: shows *current; a damage capture keeps its own picture and copies what
// `damage` lists from *current, as the X11 capture does out of its shared segment.
struct scene {
  const Frame* current = nullptr;
  std::vector<MonitorRect> damage;
};

class sceneDamage final : public video::damageCapturer {
 public:
  explicit sceneDamage(scene& s) : s_(s), pic_(capfake::solidFrame(W, H, 0)) {}
  util::Result<std::vector<MonitorRect>> Grab() override {
    std::vector<MonitorRect> d =
        first_ ? std::vector<MonitorRect>{{0, 0, W, H}} : std::exchange(s_.damage, {});
    first_ = false;
    for (const MonitorRect& r : d)
      for (int y = r.top; y < r.bottom; ++y) {
        const std::size_t off = static_cast<std::size_t>(y) * pic_.Stride + 4u * r.left;
        std::memcpy(pic_.Pix.data() + off, s_.current->Pix.data() + off, 4u * r.width());
      }
    return d;
  }
  const Frame& picture() const override { return pic_; }

 private:
  scene& s_;
  Frame pic_;
  bool first_ = true;
};

// A whole copy of the scene into a pooled frame, as the standard copy hands it out.
util::Result<Frame> copyScene(const scene& s, const std::shared_ptr<video::framePool>& pool) {
  Frame f = video::poolFrame(pool, W, H, W * 4, true);
  std::memcpy(f.Pix.data(), s.current->Pix.data(), s.current->Pix.size());
  return f;
}

// The pass as it was: a whole copy, the hashes of every tile in row bands on the workers, the
// changed list in grid order, then the changed tiles encoded on the workers and sent.
class oldStream {
 public:
  oldStream(scene& s, int workers) : s_(s), ts_(link(), ch_, src_, {}, workers), bands_(workers) {}

  void pass(bool full) {
    Frame f = copyScene(s_, pool_).value();
    const video::tileGrid g = video::gridFor(f.W, f.H);
    if (full || hashes_.size() != static_cast<std::size_t>(g.count())) {
      (void)ch_->sendBinary(video::geometryMessage(f.W, f.H, 0, 1));
      hashes_.assign(static_cast<std::size_t>(g.count()), 1);
    }
    fresh_.resize(static_cast<std::size_t>(g.count()));
    const int bands = std::min(bands_, g.rows);
    util::WorkerPool::shared().run(bands, [&](int b) {
      std::vector<std::uint8_t>& scratch = scratch_[static_cast<std::size_t>(b)];
      for (int row = g.rows * b / bands; row < g.rows * (b + 1) / bands; ++row)
        for (int n = row * g.cols; n < (row + 1) * g.cols; ++n) {
          const video::tileRect r = g.tile(n);
          const std::size_t len = static_cast<std::size_t>(r.width()) * 4;
          scratch.resize(len * static_cast<std::size_t>(r.height()));
          for (int y = r.top; y < r.bottom; ++y)
            std::memcpy(scratch.data() + len * static_cast<std::size_t>(y - r.top),
                        f.Pix.data() + static_cast<std::size_t>(y) * f.Stride + 4u * r.left, len);
          fresh_[static_cast<std::size_t>(n)] =
              XXH3_64bits_withSeed(scratch.data(), scratch.size(), video::hashSeed());
        }
    });
    std::vector<int> changed;
    for (int n = 0; n < g.count(); ++n)
      if (fresh_[static_cast<std::size_t>(n)] != hashes_[static_cast<std::size_t>(n)]) {
        hashes_[static_cast<std::size_t>(n)] = fresh_[static_cast<std::size_t>(n)];
        changed.push_back(n);
      }
    if (changed.empty()) {
      ch_->take();
      return;
    }
    ts_.setSequence(ts_.sequence() + 1);
    std::vector<std::string> msgs;
    for (video::encTile& e : ts_.encode(f, g, changed, 70)) msgs.push_back(std::move(e.buf));
    for (const std::string& b : video::packBatches(msgs)) (void)ch_->sendBinary(b);
    (void)ch_->sendBinary(video::frameEndMessage(ts_.sequence()));
    ch_->take();
  }

 private:
  video::SessionLink link() { return sess_.link(); }
  scene& s_;
  capfake::session sess_;
  capfake::scriptedScreen src_;
  std::shared_ptr<capfake::recordingChannel> ch_ = std::make_shared<capfake::recordingChannel>();
  video::tileStream ts_;
  int bands_;
  std::shared_ptr<video::framePool> pool_ = std::make_shared<video::framePool>();
  std::vector<std::uint64_t> hashes_, fresh_;
  std::vector<std::vector<std::uint8_t>> scratch_{8};
};

// The stream as it is, on the scene; with `damage` false it has no damage tracking and copies
// the whole screen every pass.
struct newStream {
  capfake::scriptedScreen src;
  capfake::session sess;
  std::shared_ptr<capfake::recordingChannel> ch = std::make_shared<capfake::recordingChannel>();
  std::shared_ptr<video::framePool> pool = std::make_shared<video::framePool>();
  std::unique_ptr<video::tileStream> ts;

  newStream(scene& s, int workers, bool damage) {
    src.mons = {{0, 0, W, H}};
    src.copyFn = [&s, this](const MonitorRect&) { return copyScene(s, pool); };
    if (damage)
      src.damageFn = [&s](const MonitorRect&) -> util::Result<video::damageCapturerPtr> {
        return video::damageCapturerPtr(std::make_unique<sceneDamage>(s));
      };
    sess.settings.fps = 1000000;  // no pacing wait
    ts = std::make_unique<video::tileStream>(sess.link(), ch, src, video::tileTiming{}, workers);
  }
  void pass(bool full) {
    if (full) {
      std::lock_guard lk(sess.mu);
      sess.settings.full = true;
    }
    ts->pass();
    ch->take();
  }
};

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The real screen, with or without its damage tracking.
class realScreen final : public video::screenSource {
 public:
  explicit realScreen(bool damage) : damage_(damage) {}
  video::MonitorListPtr monitors() override { return sys_->monitors(); }
  util::Result<video::fastCapturerPtr> openFast(const MonitorRect& r) override {
    return sys_->openFast(r);
  }
  util::Result<Frame> copy(const MonitorRect& r) override { return sys_->copy(r); }
  util::Result<video::damageCapturerPtr> openDamage(const MonitorRect& r) override {
    if (!damage_) return util::fail("no damage tracking");
    return sys_->openDamage(r);
  }

 private:
  bool damage_;
  std::shared_ptr<video::screenSource> sys_ = video::systemScreen();
};

using benchsupport::poker;

void scripted() {
  static const Frame a = busy1080p(0), b = busy1080p(1);
  scene s;
  s.current = &a;
  const int rounds = 15;

  // Every tile new: the screen flips between two pictures, its damage all of it.
  {
    newStream now(s, 8, true);
    oldStream before(s, 8);
    now.pass(false);
    before.pass(false);
    auto flip = [&] { s.current = s.current == &a ? &b : &a; };
    auto st = interleave(
        [&] {
          flip();
          s.damage = {{0, 0, W, H}};
          now.pass(false);
        },
        [&] {
          flip();
          before.pass(false);
        },
        rounds, 6);
    show("tile pass, every tile new, 8 workers", st, "(the pass before damage)");
    auto rf = interleave([&] { now.pass(true); }, [&] { before.pass(true); }, rounds, 6);
    show("tile pass, refresh, 8 workers", rf, "(the pass before damage)");
  }

  // One changed tile against the full frame.
  {
    s.current = &a;
    static Frame pokeable = busy1080p(0);
    scene one;
    one.current = &pokeable;
    newStream now(one, 8, true), nowFull(s, 8, true);
    oldStream before(one, 8), beforeFull(s, 8);
    now.pass(false);
    nowFull.pass(false);
    before.pass(false);
    beforeFull.pass(false);
    std::uint8_t v = 0;
    auto poke = [&] {
      pokeable.Pix[static_cast<std::size_t>(500) * pokeable.Stride + 4 * 700] = ++v;
      one.damage = {{700, 500, 701, 501}};
    };
    auto st = interleave(
        [&] {
          poke();
          now.pass(false);
        },
        [&] { nowFull.pass(true); }, rounds, 6);
    show("tile pass, one tile changed", st, "(its full frame, refresh, 8 workers)");
    auto old = interleave(
        [&] {
          poke();
          before.pass(false);
        },
        [&] { beforeFull.pass(true); }, rounds, 6);
    show("  before damage: one tile changed", old, "(its full frame, 8 workers)");
    auto still = interleave([&] { now.pass(false); }, [&] { nowFull.pass(true); }, rounds, 6);
    show("tile pass, still screen", still, "(full frame, refresh, 8 workers)");
  }
}

void onXvfb() {
  testsupport::Xvfb* x = testsupport::sharedXvfb();
  if (!x) {
    std::printf("tile stream on Xvfb: skipped (no Xvfb)\n");
    return;
  }
  x->exportDisplay();
  realScreen withDamage(true), without(false);
  auto start = [](video::screenSource& src, capfake::session& sess,
                  const std::shared_ptr<capfake::recordingChannel>& ch) {
    sess.settings.fps = 20;
    return std::make_unique<video::tileStream>(sess.link(), ch, src);
  };

  // CPU on a still screen: 20 passes a second for `runMs`, process CPU over wall time.
  {
    capfake::session sa, sb;
    auto cha = std::make_shared<capfake::recordingChannel>();
    auto chb = std::make_shared<capfake::recordingChannel>();
    auto a = start(withDamage, sa, cha), b = start(without, sb, chb);
    a->pass();
    b->pass();
    if (!a->damageDriven()) std::printf("  (the damage capture did not open)\n");
    const int runMs = 1000, rounds = 7;
    std::vector<double> ca, cb, ratios;
    auto run = [&](video::tileStream& ts) {
      const double c0 = cpuSeconds();
      const auto t0 = std::chrono::steady_clock::now();
      while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(runMs)) ts.pass();
      const double wall =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      return 100.0 * (cpuSeconds() - c0) / wall;
    };
    for (int r = 0; r < rounds; ++r) {
      double pa, pb;
      if (r % 2 == 0) {
        pa = run(*a);
        pb = run(*b);
      } else {
        pb = run(*b);
        pa = run(*a);
      }
      ca.push_back(pa);
      cb.push_back(pb);
      ratios.push_back(pb > 0 ? pa / pb : 0);
    }
    using benchsupport::detail::quantile;
    std::printf(
        "%-40s %5.3fx (p10 %.3f, p90 %.3f; %d rounds) %6.2f %% vs %6.2f %% of a core (p10-p90 "
        "%.2f-%.2f %% vs %.2f-%.2f %%) (whole copy each pass)\n",
        "agent CPU, still screen, 20 passes/s", quantile(ratios, 0.5), quantile(ratios, 0.1),
        quantile(ratios, 0.9), rounds, quantile(ca, 0.5), quantile(cb, 0.5), quantile(ca, 0.1),
        quantile(ca, 0.9), quantile(cb, 0.1), quantile(cb, 0.9));
  }

  // One pixel changed before every pass, through the real capture.
  {
    poker p;
    if (!p.d) return;
    capfake::session sa, sb;
    sa.settings.fps = sb.settings.fps = 1000000;
    auto cha = std::make_shared<capfake::recordingChannel>();
    auto chb = std::make_shared<capfake::recordingChannel>();
    video::tileStream a(sa.link(), cha, withDamage), b(sb.link(), chb, without);
    a.pass();
    b.pass();
    auto st = interleave(
        [&] {
          p.poke(700, 500);
          a.pass();
          cha->take();
        },
        [&] {
          p.poke(700, 500);
          b.pass();
          chb->take();
        },
        15, 10);
    show("Xvfb: one pixel changed, damage", st, "(whole standard copy each pass)");
  }
}

// For perf: `bench_video_tiles profile new|old` runs only that full-frame pass, 400 times;
// `profile still` the damage-driven stream on a still Xvfb screen for 5 s.
int profile(const std::string& which) {
  if (which == "still") {
    testsupport::Xvfb* x = testsupport::sharedXvfb();
    if (!x) return 1;
    x->exportDisplay();
    realScreen src(true);
    capfake::session sess;
    sess.settings.fps = 20;
    auto ch = std::make_shared<capfake::recordingChannel>();
    video::tileStream ts(sess.link(), ch, src);
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5)) ts.pass();
    return 0;
  }
  static const Frame a = busy1080p(0), b = busy1080p(1);
  scene s;
  s.current = &a;
  newStream now(s, 8, true);
  oldStream before(s, 8);
  for (int i = 0; i < 400; ++i) {
    s.current = s.current == &a ? &b : &a;
    s.damage = {{0, 0, W, H}};
    if (which == "old") {
      before.pass(false);
    } else {
      now.pass(false);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "profile") return profile(argv[2]);
  std::printf("tile stream, 1080p, %d pool threads\n", util::WorkerPool::shared().threads());
  scripted();
  onXvfb();
  return 0;
}
