// The remote pointer's messages and when they are sent, against a scripted cursor.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/cursor.h"
#include "rtc/loopback.h"
#include "unit/video/capture_fakes.h"
#include "video/cursor.h"

namespace {

using namespace std::chrono_literals;
using platform::CursorImage;
using platform::CursorState;

std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

CursorImage solid(int w, int h, int hx, int hy, std::uint8_t alpha = 255) {
  CursorImage img;
  img.width = w;
  img.height = h;
  img.hotX = hx;
  img.hotY = hy;
  img.rgba.resize(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < img.rgba.size(); i += 4) {
    img.rgba[i] = 10;
    img.rgba[i + 1] = 20;
    img.rgba[i + 2] = 30;
    img.rgba[i + 3] = alpha;
  }
  return img;
}

// The system's pointer as a script: each state() takes the next state (the last one repeats),
// image() the picture of the current shape, or fails while `imageFails` is set.
struct scriptedCursor : platform::CursorReader {
  std::mutex mu;
  std::deque<CursorState> states;
  CursorState now;
  std::map<std::uint64_t, CursorImage> shapes;
  bool imageFails = false;
  int stateCalls = 0, imageCalls = 0;
  std::vector<std::chrono::steady_clock::time_point> reads;

  util::Result<CursorState> state() override {
    std::lock_guard lk(mu);
    ++stateCalls;
    reads.push_back(std::chrono::steady_clock::now());
    if (!states.empty()) {
      now = states.front();
      states.pop_front();
    }
    return now;
  }
  util::Result<CursorImage> image() override {
    std::lock_guard lk(mu);
    ++imageCalls;
    if (imageFails) return util::fail("no picture");
    return shapes.at(now.shape);
  }
};

TEST(CursorMessages, Layout) {
  struct Case {
    int x, y;
    bool visible;
    std::string want;
  } cases[] = {
      {0, 0, false, bytes({4, 0, 0, 0, 0, 0})},
      {258, 513, true, bytes({4, 1, 2, 2, 1, 1})},
      {-1, -2, true, bytes({4, 0xFF, 0xFF, 0xFF, 0xFE, 1})},
      {40000, -40000, false, bytes({4, 0x7F, 0xFF, 0x80, 0x00, 0})},  // clamped to 16 bits
  };
  for (const auto& c : cases)
    EXPECT_EQ(video::cursorPositionMessage(c.x, c.y, c.visible), c.want) << c.x << "," << c.y;

  CursorImage img = solid(2, 1, 1, 0);
  img.rgba[4] = 200;
  EXPECT_EQ(video::cursorShapeMessage(img),
            bytes({5, 0, 2, 0, 1, 0, 1, 0, 0, 10, 20, 30, 255, 200, 20, 30, 255}));
}

TEST(CursorFit, ScalesLargeShapesDownKeepingAspectAndHotSpot) {
  struct Case {
    int w, h, hx, hy;
    int wantW, wantH, wantHx, wantHy;
  } cases[] = {
      {128, 128, 127, 0, 128, 128, 127, 0},  // fits: unchanged
      {32, 32, 5, 6, 32, 32, 5, 6},
      {256, 64, 200, 10, 128, 32, 100, 5},
      {300, 100, 150, 99, 128, 43, 64, 42},
      {1, 1000, 0, 999, 1, 128, 0, 127},
      {129, 129, 128, 128, 128, 128, 127, 127},
  };
  for (const auto& c : cases) {
    auto out = video::fitCursor(solid(c.w, c.h, c.hx, c.hy));
    EXPECT_EQ(out.width, c.wantW) << c.w << "x" << c.h;
    EXPECT_EQ(out.height, c.wantH) << c.w << "x" << c.h;
    EXPECT_EQ(out.hotX, c.wantHx) << c.w << "x" << c.h;
    EXPECT_EQ(out.hotY, c.wantHy) << c.w << "x" << c.h;
    EXPECT_EQ(out.rgba.size(), static_cast<std::size_t>(c.wantW) * c.wantH * 4);
  }
  // A picture without pixels, or with fewer bytes than its size says, is one clear pixel.
  CursorImage cut = solid(4, 4, 0, 0);
  cut.rgba.resize(8);
  for (const auto& img : {CursorImage{}, cut}) {
    auto out = video::fitCursor(img);
    EXPECT_EQ(out.width, 1);
    EXPECT_EQ(out.height, 1);
    EXPECT_EQ(out.rgba, std::vector<std::uint8_t>(4, 0));
  }
}

TEST(CursorFit, AveragesColourByAlpha) {
  // Every 2x2 block holds one opaque white pixel and three clear black ones: halved, each pixel
  // is white at a quarter of full alpha, not a dark grey.
  CursorImage img = solid(256, 256, 0, 0, 0);
  for (std::size_t i = 0; i < img.rgba.size(); i += 4)
    img.rgba[i] = img.rgba[i + 1] = img.rgba[i + 2] = 0;
  for (int y = 0; y < 256; y += 2)
    for (int x = 0; x < 256; x += 2) {
      std::uint8_t* p = &img.rgba[(static_cast<std::size_t>(y) * 256 + x) * 4];
      p[0] = p[1] = p[2] = p[3] = 255;
    }
  auto out = video::fitCursor(img);
  ASSERT_EQ(out.width, 128);
  for (std::size_t i = 0; i < out.rgba.size(); i += 4) {
    ASSERT_EQ(out.rgba[i], 255) << i;
    ASSERT_EQ(out.rgba[i + 3], 64) << i;
  }
}

TEST(CursorMasks, MonochromeAndUnpremultiplied) {
  // 4 x 1: black, white, clear next to the inverted pixel (white outline), inverted (black);
  // then a clear pixel that touches nothing inverted.
  const std::vector<std::uint8_t> andM{0, 0, 1, 1, 1}, xorM{0, 1, 0, 1, 0};
  auto px = platform::monochromeCursorRGBA(andM, xorM, 5, 1);
  EXPECT_EQ(px, (std::vector<std::uint8_t>{0,   0,   0, 255, 255, 255, 255, 255, 255, 255,
                                           255, 255, 0, 0,   0,   255, 255, 255, 255, 255}));
  const std::vector<std::uint8_t> andF{0, 0, 1, 1, 1, 1}, xorF{0, 1, 0, 1, 0, 0};
  px = platform::monochromeCursorRGBA(andF, xorF, 6, 1);
  EXPECT_EQ(std::vector<std::uint8_t>(px.begin() + 20, px.end()),
            (std::vector<std::uint8_t>{0, 0, 0, 0}));

  std::vector<std::uint8_t> rgba{128, 64, 0, 128, 9, 9, 9, 0, 10, 20, 30, 255};
  platform::unpremultiplyRGBA(rgba);
  EXPECT_EQ(rgba, (std::vector<std::uint8_t>{255, 128, 0, 128, 0, 0, 0, 0, 10, 20, 30, 255}));
}

struct sentLog {
  std::vector<std::string> msgs;
  bool fail = false;
  std::function<bool(std::string_view)> fn() {
    return [this](std::string_view m) {
      if (fail) return false;
      msgs.emplace_back(m);
      return true;
    };
  }
  std::vector<std::string> take() { return std::exchange(msgs, {}); }
};

TEST(CursorFeed, SendsTheShapeFirstAndThenOnlyChanges) {
  scriptedCursor cur;
  cur.shapes[1] = solid(2, 2, 0, 0);
  cur.shapes[2] = solid(3, 1, 1, 0);
  sentLog log;
  video::cursorFeed feed(log.fn());
  const video::pictureGeometry g{1366, 768, 1};
  const video::MonitorRect mon{1920, 0, 1920 + 1366, 768};  // the second monitor
  const std::string shape1 = video::cursorShapeMessage(cur.shapes[1]);
  const std::string shape2 = video::cursorShapeMessage(cur.shapes[2]);
  struct Step {
    CursorState st;
    std::vector<std::string> want;
  } steps[] = {
      {{true, 1930, 20, 1}, {shape1, video::cursorPositionMessage(10, 20, true)}},
      {{true, 1930, 20, 1}, {}},                                            // still
      {{true, 1931, 25, 1}, {video::cursorPositionMessage(11, 25, true)}},  // moved
      {{true, 1931, 25, 2}, {shape2}},                                      // new picture
      {{true, 1931, 25, 2}, {}},
      {{false, 1931, 25, 2}, {video::cursorPositionMessage(11, 25, false)}},  // hidden
      {{true, 1900, 25, 2}, {video::cursorPositionMessage(-20, 25, false)}},  // other monitor
      {{true, 1920 + 1366, 0, 2}, {video::cursorPositionMessage(1366, 0, false)}},
      {{true, 1920 + 1365, 767, 1}, {shape1, video::cursorPositionMessage(1365, 767, true)}},
  };
  for (const auto& s : steps) {
    cur.states.push_back(s.st);
    ASSERT_TRUE(feed.poll(cur, g, mon));
    EXPECT_EQ(log.take(), s.want) << s.st.x << "," << s.st.y << " shape " << s.st.shape;
  }
  EXPECT_EQ(cur.imageCalls, 3);  // once per change of shape, not per poll
}

TEST(CursorFeed, AnUnreadablePictureIsTriedAgainAndASendFailureEnds) {
  scriptedCursor cur;
  cur.shapes[1] = solid(1, 1, 0, 0);
  cur.now = {true, 5, 6, 1};
  cur.imageFails = true;
  sentLog log;
  video::cursorFeed feed(log.fn());
  const video::pictureGeometry g{100, 100, 0};
  // The position goes out without the picture, which follows once it can be read.
  ASSERT_TRUE(feed.poll(cur, g, {0, 0, 100, 100}));
  EXPECT_EQ(log.take(), std::vector<std::string>{video::cursorPositionMessage(5, 6, true)});
  cur.imageFails = false;
  ASSERT_TRUE(feed.poll(cur, g, {0, 0, 100, 100}));
  EXPECT_EQ(log.take(), std::vector<std::string>{video::cursorShapeMessage(cur.shapes[1])});
  ASSERT_TRUE(feed.poll(cur, g, {0, 0, 100, 100}));
  EXPECT_TRUE(log.take().empty());

  cur.now = {true, 7, 6, 1};
  log.fail = true;
  EXPECT_FALSE(feed.poll(cur, g, {0, 0, 100, 100}));
}

TEST(CursorFeed, ShrinksTheShapeToTheViewersMessageLimit) {
  scriptedCursor cur;
  cur.shapes[1] = solid(128, 128, 64, 64);
  cur.now = {true, 0, 0, 1};
  sentLog log;
  video::cursorFeed feed(log.fn(), 65536);  // one 128 x 128 shape is 65,545 bytes
  ASSERT_TRUE(feed.poll(cur, {10, 10, 0}, {0, 0, 10, 10}));
  auto sent = log.take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_LE(sent[0].size(), 65536u);
  EXPECT_EQ(sent[0].size(), 9u + 127 * 127 * 4);
}

TEST(CursorLoop, WaitsForTheGeometryPollsAtItsIntervalAndEndsWithTheScreenLoop) {
  rtc::loopback::Pair pair;
  auto viewer = pair.openChannel("screen");
  pair.idle();
  rtc::DataChannelPtr ch = viewer->agentEnd();
  ASSERT_TRUE(ch);
  scriptedCursor cur;
  // The loop owns its reader: this one only forwards to the script the test keeps.
  struct forward : platform::CursorReader {
    scriptedCursor& c;
    explicit forward(scriptedCursor& c) : c(c) {}
    util::Result<CursorState> state() override { return c.state(); }
    util::Result<CursorImage> image() override { return c.image(); }
  };
  auto owned = std::make_unique<forward>(cur);
  cur.shapes[1] = solid(4, 4, 1, 1);
  cur.now = {true, 3, 4, 1};
  capfake::session s;
  video::screenGeometry geo;
  video::cursorTiming t;
  t.poll = 5ms;
  std::thread loop([&] { video::cursorLoop(s.link(), ch, geo, t, std::move(owned)); });

  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(viewer->received().empty());  // nothing before the first geometry message
  {
    std::lock_guard lk(cur.mu);
    EXPECT_EQ(cur.stateCalls, 0);
  }
  geo.set({640, 480, 0});
  ASSERT_TRUE(viewer->waitReceived(2, 2s));
  auto got = viewer->received();
  EXPECT_EQ(got[0].data, video::cursorShapeMessage(cur.shapes[1]));
  EXPECT_EQ(got[1].data, video::cursorPositionMessage(3, 4, true));
  {
    std::lock_guard lk(cur.mu);
    cur.now = {true, 9, 9, 1};
  }
  ASSERT_TRUE(viewer->waitReceived(3, 2s));
  EXPECT_EQ(viewer->received()[2].data, video::cursorPositionMessage(9, 9, true));

  geo.end();
  loop.join();
  std::lock_guard lk(cur.mu);
  ASSERT_GE(cur.reads.size(), 2u);
  for (std::size_t i = 1; i < cur.reads.size(); ++i)
    EXPECT_GE(cur.reads[i] - cur.reads[i - 1], t.poll);
}

}  // namespace
