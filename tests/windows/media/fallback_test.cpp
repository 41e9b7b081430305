#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "video/capture.h"
#include "video/capture_loop.h"
#include "video/monitors.h"

namespace {

using namespace std::chrono_literals;

// Under Wine the duplication of the primary output is refused after factory, adapter, output
// and device succeed, so the capture loop serves the monitor with the standard screen copy.
TEST(CaptureFallback, DuplicationRefusedAndTheStandardCopyTakesOver) {
  video::MonitorListPtr mons = video::Monitors();
  ASSERT_TRUE(mons && !mons->empty());
  const video::MonitorRect r = mons->front();
  auto fast = video::newFastCapturer({r.left, r.top}, {r.right, r.bottom});
  ASSERT_FALSE(fast.ok());
  EXPECT_EQ(fast.error().text(), "desktop duplication: DuplicateOutput (0x80004001)");

  std::mutex mu;
  video::Settings settings;
  settings.fps = 10;
  util::Event closed;
  video::SessionLink link;
  link.mu = &mu;
  link.settings = &settings;
  link.closed = &closed;
  auto q = video::newHandoffQueue();
  std::thread loop([&] { video::captureLoop(link, *q, false); });
  std::optional<video::capFrame> cf = q->popFor(20s, &closed);
  closed.raise();
  loop.join();
  ASSERT_TRUE(cf.has_value());
  EXPECT_FALSE(cf->gpu);
  EXPECT_EQ(cf->mon, 0);
  EXPECT_EQ(cf->mons, static_cast<int>(mons->size()));
  EXPECT_EQ(cf->f.W, r.width());
  EXPECT_EQ(cf->f.H, r.height());
  std::lock_guard lk(mu);
  EXPECT_EQ(settings.captureName, "standard screen copy");
}

}  // namespace
