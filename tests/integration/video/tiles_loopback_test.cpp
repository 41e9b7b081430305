// The tile stream over the in-process loopback data channel, with the viewer draining slowly.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "rtc/loopback.h"
#include "unit/video/capture_fakes.h"
#include "video/tiles.h"

namespace {

using namespace std::chrono_literals;

video::Frame noise(int w, int h, unsigned salt) {
  video::Frame f = capfake::solidFrame(w, h, 0);
  std::uint32_t x = 2463534242u ^ salt;
  for (auto& b : f.Pix) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return f;
}

TEST(TileStreamLoopback, SlowViewerPausesCaptureUntilItDrains) {
  rtc::loopback::Pair pair;
  auto viewer = pair.openChannel("screen");
  pair.idle();
  rtc::DataChannelPtr ch = viewer->agentEnd();
  ASSERT_TRUE(ch);
  viewer->setAutoDrain(false);

  capfake::scriptedScreen src;
  src.mons = {{0, 0, 1920, 1080}};
  std::atomic<unsigned> salt{0};
  src.copyFn = [&](const video::MonitorRect&) -> util::Result<video::Frame> {
    return noise(1920, 1080, ++salt);  // every tile changes in every pass
  };
  capfake::session s;
  s.settings.fps = 1000;
  video::tileTiming t;
  t.backPressurePause = 1ms;
  video::tileStream ts(s.link(), ch, src, t);

  // Noise tiles are large: a few passes fill more than 2 MiB, then nothing more is captured.
  int passes = 0;
  while (ch->bufferedAmount() <= video::backPressureLimit && passes < 50) {
    ASSERT_TRUE(ts.pass());
    ++passes;
  }
  ASSERT_GT(ch->bufferedAmount(), video::backPressureLimit);
  const int copies = src.copies.load();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(ts.pass());
  EXPECT_EQ(src.copies.load(), copies);

  viewer->drainAll();
  ASSERT_TRUE(ts.pass());
  EXPECT_EQ(src.copies.load(), copies + 1);
  viewer->drainAll();

  // What arrived: geometry first, then for each frame its batches and its frame end, in order.
  auto got = viewer->received();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].data, video::geometryMessage(1920, 1080, 0, 1));
  std::uint32_t frames = 0;
  for (std::size_t i = 1; i < got.size(); ++i) {
    EXPECT_FALSE(got[i].isText);
    const char type = got[i].data[0];
    ASSERT_TRUE(type == 2 || type == 3) << int(type);
    if (type == 2) {
      EXPECT_EQ(got[i].data, video::frameEndMessage(++frames));
    }
  }
  EXPECT_EQ(frames, ts.sequence());
  EXPECT_EQ(frames, static_cast<std::uint32_t>(passes + 1));

  // The viewer closes the channel: the next pass ends the stream.
  viewer->close();
  pair.idle();
  EXPECT_FALSE(ts.pass());
}

}  // namespace
