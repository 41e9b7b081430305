/*
 * Runs selfTestWith on a scripted screen and checks the report it prints, the error it returns and
 * what it asks of the encoder factory. The self test takes the monitor list, tries openFast and
 * falls back to copy, then encodes the frames it gets. Tests set the script's fields before the
 * run and read its counters afterwards. Capture is simulated, but the frames go through a real
 * OpenH264 encoder.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "video/selftest.h"

namespace video {
namespace {

Frame plainFrame(int w, int h, std::uint8_t shade) {
  Frame f;
  f.W = w;
  f.H = h;
  f.Stride = 4 * w;
  f.BGRA = false;
  f.Pix.assign(static_cast<std::size_t>(f.Stride) * h, shade);
  return f;
}

// A fast capturer that delivers `frames` frames and then only idle polls (or an error).
class scriptedFast final : public fastCapturer {
 public:
  scriptedFast(int w, int h, int frames, int idleFirst, std::vector<int>* timeouts, bool failAfter)
      : w_(w),
        h_(h),
        frames_(frames),
        idleFirst_(idleFirst),
        timeouts_(timeouts),
        failAfter_(failAfter) {}
  void Close() override { ++closes; }
  util::Result<std::optional<Frame>> Grab(int timeoutMs) override {
    // Each poll is logged with its timeout, so the length of the list is also the number of grabs.
    timeouts_->push_back(timeoutMs);
    // The order is idle polls, then frames, then an error or more idle polls. An empty optional
    // means that nothing changed on screen and is not a failure.
    if (idleFirst_ > 0) {
      --idleFirst_;
      return std::optional<Frame>();
    }
    if (frames_ > 0) {
      --frames_;
      // The remaining count serves as the shade, so consecutive frames differ: two frames have
      // shades 1 and 0.
      return std::optional<Frame>(plainFrame(w_, h_, static_cast<std::uint8_t>(frames_)));
    }
    if (failAfter_) return util::fail("desktop duplication lost");
    return std::optional<Frame>();
  }
  std::string Name() const override { return "scripted fast"; }
  int closes = 0;

 private:
  int w_, h_, frames_, idleFirst_;
  // Points into the scriptedScreen, so the log can still be read after the capturer is gone.
  std::vector<int>* timeouts_;
  bool failAfter_;
};

// By default there are two 64x48 monitors and a fast capturer with more frames than a short run
// can use up. Tests change just the fields their case needs.
class scriptedScreen final : public screenSource {
 public:
  MonitorList mons = {{0, 0, 64, 48}, {64, 0, 128, 48}};
  bool fastWorks = true;
  int fastFrames = 1000000;
  int fastIdleFirst = 0;
  bool fastFailAfter = false;
  bool copyFails = false;
  std::vector<int> timeouts;
  int copies = 0;
  scriptedFast* lastFast = nullptr;
  int fastCloses = 0;

  MonitorListPtr monitors() override { return std::make_shared<const MonitorList>(mons); }
  util::Result<fastCapturerPtr> openFast(const MonitorRect& r) override {
    if (!fastWorks) return util::fail("desktop duplication: no damage extension");
    auto f = std::make_unique<closeCounting>(this, r.width(), r.height(), fastFrames, fastIdleFirst,
                                             &timeouts, fastFailAfter);
    return fastCapturerPtr(std::move(f));
  }
  util::Result<Frame> copy(const MonitorRect& r) override {
    ++copies;
    if (copyFails) return util::fail("screen copy failed");
    return plainFrame(r.width(), r.height(), 7);
  }

 private:
  // The self test owns the capturer it is given, so closes are counted in the screen, which the
  // test still holds afterwards. Grabs and the name pass through to the scripted capturer.
  struct closeCounting final : fastCapturer {
    closeCounting(scriptedScreen* s, int w, int h, int frames, int idle, std::vector<int>* t,
                  bool fail)
        : s_(s), inner_(w, h, frames, idle, t, fail) {}
    ~closeCounting() override = default;
    void Close() override { s_->fastCloses++; }
    util::Result<std::optional<Frame>> Grab(int ms) override { return inner_.Grab(ms); }
    std::string Name() const override { return inner_.Name(); }
    scriptedScreen* s_;
    scriptedFast inner_;
  };
};

struct encoderCall {
  int w = 0, h = 0, bitrate = 0;
  float fps = 0;
  int calls = 0;
};

// The factory writes through c, which must outlive it.
encoderFactory recording(encoderCall* c) {
  return [c](int w, int h, int b, float f) {
    // The arguments are stored before the rounding below, so a test sees the size that
    // selfTestWith itself passed.
    c->w = w;
    c->h = h;
    c->bitrate = b;
    c->fps = f;
    c->calls++;
    return newOpenH264(w & ~1, h & ~1, b, f);
  };
}

// A newline at the end of the text adds no empty last entry, so the result's size is the number of
// printed lines.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

const auto shortRun = std::chrono::milliseconds(60);

TEST(SelfTest, StandardCopyWhenFastCaptureFails) {
  scriptedScreen s;
  s.fastWorks = false;
  encoderCall c;
  std::ostringstream out;
  auto st = selfTestWith(out, shortRun, 60, s, recording(&c));
  ASSERT_TRUE(st.ok()) << st.error().text();
  auto l = lines(out.str());
  // A failed fast capture adds a line giving the reason, so there are seven lines here and six
  // when fast capture works.
  ASSERT_EQ(l.size(), 7u) << out.str();
  EXPECT_EQ(l[0], "Monitor 1: 64x48 (of 2)");
  EXPECT_EQ(l[1], "GPU capture: not used (desktop duplication: no damage extension)");
  EXPECT_EQ(l[2], "Capture: standard screen copy");
  EXPECT_EQ(l[3], "Encoder: OpenH264 (software)");
  // rfind with position 0 tests for a prefix. The figures depend on the machine's speed, so just
  // the fixed wording is compared.
  EXPECT_EQ(l[4].rfind("Frames encoded: ", 0), 0u) << l[4];
  // A standard copy delivers a picture on each call, so there is nothing to count as idle.
  EXPECT_NE(l[4].find("(0 idle polls)"), std::string::npos) << l[4];
  EXPECT_EQ(l[5].rfind("Average capture: ", 0), 0u);
  EXPECT_NE(l[5].find(" ms   encode: "), std::string::npos);
  EXPECT_EQ(l[6].rfind("Max throughput: ~", 0), 0u);
  EXPECT_NE(l[6].find(" fps   Bitrate: "), std::string::npos);
  EXPECT_GT(s.copies, 1);
}

TEST(SelfTest, StillScreenWithFastCaptureIsOneFrameAndIdlePolls) {
  scriptedScreen s;
  // Three idle polls come first, then a single frame, then idle polls until time runs out. The
  // idle polls must not encode the old frame again.
  s.fastFrames = 1;
  s.fastIdleFirst = 3;
  encoderCall c;
  std::ostringstream out;
  ASSERT_TRUE(selfTestWith(out, shortRun, 60, s, recording(&c)).ok());
  auto l = lines(out.str());
  ASSERT_EQ(l.size(), 6u) << out.str();
  EXPECT_EQ(l[1], "Capture: scripted fast");
  EXPECT_EQ(l[3].rfind("Frames encoded: 1 in ", 0), 0u) << l[3];
  EXPECT_EQ(l[3].find("(0 idle polls)"), std::string::npos) << l[3];
  EXPECT_EQ(s.fastCloses, 1);
  // The GPU grab timeout at 60 frames per second.
  ASSERT_FALSE(s.timeouts.empty());
  // The frame interval in whole milliseconds: 1000 / 60 is cut to 16.
  EXPECT_EQ(s.timeouts.front(), 16);
}

TEST(SelfTest, Failures) {
  {
    scriptedScreen s;
    s.mons.clear();
    encoderCall c;
    std::ostringstream out;
    auto st = selfTestWith(out, shortRun, 60, s, recording(&c));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "no monitors found");
    // The monitor check comes before any output.
    EXPECT_EQ(out.str(), "");
  }
  {
    scriptedScreen s;
    s.fastFrames = 0;
    encoderCall c;
    std::ostringstream out;
    auto st = selfTestWith(out, shortRun, 60, s, recording(&c));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(),
              "no frame captured (screen idle with GPU capture: move the mouse and retry)");
    // The wait for a first frame ends after 50 empty grabs, and the capturer is closed even though
    // the test fails.
    EXPECT_EQ(s.timeouts.size(), 50u);
    EXPECT_EQ(s.fastCloses, 1);
  }
  {
    scriptedScreen s;
    s.fastWorks = false;
    s.copyFails = true;
    encoderCall c;
    std::ostringstream out;
    auto st = selfTestWith(out, shortRun, 60, s, recording(&c));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "capture failed: screen copy failed");
  }
  {
    scriptedScreen s;
    s.fastFrames = 2;
    s.fastFailAfter = true;
    encoderCall c;
    std::ostringstream out;
    // The third grab fails, so the run ends long before five seconds. The generous limit keeps a
    // slow machine from finishing normally before it gets there.
    auto st = selfTestWith(out, std::chrono::seconds(5), 60, s, recording(&c));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "capture failed: desktop duplication lost");
    EXPECT_EQ(s.fastCloses, 1);
  }
  {
    scriptedScreen s;
    s.mons = {{0, 0, 15, 600}};
    std::ostringstream out;
    // The real factory is passed here because the error comes from its size check.
    auto st = selfTestWith(out, shortRun, 60, s, newVideoEncoder);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "no H.264 encoder: frame too small");
  }
}

TEST(SelfTest, EncoderSizeAndBitRate) {
  struct tc {
    int fps, bitrate;
  };
  // Up to 30 frames per second the rate is 8000000, and from 31 on it is 12000000. The rows at 30
  // and 31 pin down the boundary.
  for (tc t : {tc{30, 8000000}, tc{20, 8000000}, tc{31, 12000000}, tc{60, 12000000}}) {
    scriptedScreen s;
    s.mons = {{0, 0, 1366, 768}};
    s.fastFrames = 1;
    encoderCall c;
    std::ostringstream out;
    // Even a limit of 1 ms must capture and encode one frame, or the self test would report an
    // error.
    ASSERT_TRUE(selfTestWith(out, std::chrono::milliseconds(1), t.fps, s, recording(&c)).ok());
    EXPECT_EQ(c.w, 1366);
    EXPECT_EQ(c.h, 768);
    EXPECT_EQ(c.bitrate, t.bitrate) << t.fps;
    EXPECT_FLOAT_EQ(c.fps, static_cast<float>(t.fps));
  }
  // Odd capture sizes are encoded at the even size below.
  scriptedScreen s;
  s.mons = {{0, 0, 101, 77}};
  encoderCall c;
  std::ostringstream out;
  ASSERT_TRUE(selfTestWith(out, std::chrono::milliseconds(1), 60, s, recording(&c)).ok());
  // The factory stores its arguments unrounded, so 100 and 76 show that selfTestWith had already
  // made 101 and 77 even.
  EXPECT_EQ(c.w, 100);
  EXPECT_EQ(c.h, 76);
}

}  // namespace
}  // namespace video
