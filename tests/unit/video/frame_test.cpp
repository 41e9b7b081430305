/*
 * Checks the pool that recycles pixel buffers, the cache of the monitor list and the choice of a
 * monitor by index. Pool tests borrow through poolFrame or get, give back through Release or put,
 * and watch the idle and lent counts and the data pointers. Cache tests inject an enumerator that
 * counts its calls and, except for the threaded one, a clock moved by hand.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "video/frame.h"
#include "video/monitors.h"

namespace video {
namespace {

TEST(FramePool, DoubleReleaseReturnsTheBufferOnce) {
  auto pool = std::make_shared<framePool>();
  Frame f = poolFrame(pool, 16, 4, 64, true);
  EXPECT_EQ(f.Pix.size(), 256u);
  f.Release();
  EXPECT_EQ(pool->idle(), 1u);
  // Release clears the pool pointer, which leaves the second call below with nowhere to return a
  // buffer.
  EXPECT_EQ(f.pool, nullptr);
  f.Release();
  EXPECT_EQ(pool->idle(), 1u);
  // The one kept buffer is lent once; the next get allocates.
  PixBuf a = pool->get(256);
  EXPECT_EQ(pool->idle(), 0u);
  PixBuf b = pool->get(256);
  // Both buffers are held at once, so equal pointers would mean one buffer lent to two users.
  EXPECT_NE(a.data(), b.data());
}

// Pixels that came from no pool stay with the frame, and the free function accepts null.
TEST(FramePool, ReleaseOfUnpooledFrameDoesNothing) {
  Frame f;
  f.Pix.resize(64);
  f.W = 4;
  f.H = 4;
  f.Stride = 16;
  f.Release();
  EXPECT_EQ(f.Pix.size(), 64u);
  Release(nullptr);
}

// The pool holds on to `keep` buffers in all, lent and idle: of four lent at once, those given
// back while `keep` or more are still out are freed, the rest are kept and lent again last in,
// first out.
TEST(FramePool, KeepsAtMostItsCountLentAndIdleTogether) {
  struct tc {
    std::size_t keep;
    std::size_t idleAfter;
  };
  for (tc c : {tc{3, 3}, tc{2, 2}, tc{1, 1}}) {
    auto pool = std::make_shared<framePool>(c.keep);
    std::vector<Frame> frames;
    std::vector<const std::uint8_t*> ptrs;
    for (int i = 0; i < 4; ++i) {
      frames.push_back(poolFrame(pool, 8, 8, 32, true));
      ptrs.push_back(frames.back().Pix.data());
    }
    EXPECT_EQ(pool->lent(), 4u);
    // Three buffers are still out here, which is keep or more in each case, so this one is freed.
    frames[0].Release();
    EXPECT_EQ(pool->idle(), 0u) << c.keep;
    // The first frame is released a second time, without effect. With keep = 2, the second frame
    // leaves two out and is freed, while the third and fourth leave one and none and are kept,
    // giving idle = 2.
    for (auto& f : frames) f.Release();
    EXPECT_EQ(pool->lent(), 0u);
    EXPECT_EQ(pool->idle(), c.idleAfter) << c.keep;
    // The most recently returned comes back first.
    PixBuf b = pool->get(256);
    EXPECT_EQ(b.data(), ptrs[3]) << c.keep;
  }
}

TEST(FramePool, SizeSwitchDropsOldBuffers) {
  auto pool = std::make_shared<framePool>(5);
  std::vector<PixBuf> old;
  for (int i = 0; i < 3; ++i) old.push_back(pool->get(3686400));
  PixBuf late = pool->get(3686400);
  for (auto& b : old) pool->put(std::move(b));
  EXPECT_EQ(pool->idle(), 3u);
  // The pool serves one size at a time. A request for another size drops the idle buffers, and a
  // buffer of the old size that comes back later is freed instead of kept.
  PixBuf big = pool->get(8294400);
  EXPECT_EQ(big.size(), 8294400u);
  EXPECT_EQ(pool->idle(), 0u);
  EXPECT_EQ(pool->currentSize(), 8294400u);
  pool->put(std::move(late));
  EXPECT_EQ(pool->idle(), 0u);
}

TEST(FramePool, OutlivesItsOwnerWhileFramesAreOut) {
  auto pool = std::make_shared<framePool>();
  std::weak_ptr<framePool> weak = pool;
  Frame f = poolFrame(pool, 4, 4, 16, true);
  pool.reset();
  // The frame shares ownership of the pool, so its buffer still has a place to return to.
  // Releasing the frame drops the last reference.
  EXPECT_FALSE(weak.expired());
  f.Release();
  EXPECT_TRUE(weak.expired());
}

TEST(FramePool, MovedFrameReleasesOnceAndDestructorReleases) {
  auto pool = std::make_shared<framePool>();
  {
    Frame a = poolFrame(pool, 4, 4, 16, true);
    Frame b = std::move(a);
    // The move took the pool reference along with the pixels, so a has nothing to return. The
    // destructor of b gives the buffer back at the end of the block.
    a.Release();
    EXPECT_EQ(pool->idle(), 0u);
  }
  EXPECT_EQ(pool->idle(), 1u);
}

// Time moves just when a test says so, which makes ages exact to the millisecond without sleeping.
struct fakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
  void advance(std::chrono::milliseconds d) { now += d; }
};

TEST(MonitorCache, NewMonitorShowsAfterTwoSeconds) {
  fakeClock clock;
  MonitorList screens = {{0, 0, 1920, 1080}};
  int calls = 0;
  monitorCache cache(
      [&] {
        ++calls;
        return screens;
      },
      [&] { return clock.now; });
  auto first = cache.get();
  ASSERT_EQ(first->size(), 1u);
  clock.advance(std::chrono::milliseconds(1000));
  // The enumerator reads screens by reference, so the new monitor exists from here on, but the
  // cached list is one second old and still served.
  screens.push_back({1920, -200, 3200, 824});
  auto second = cache.get();
  EXPECT_EQ(second->size(), 1u);
  EXPECT_EQ(calls, 1);
  clock.advance(std::chrono::milliseconds(1000));
  auto third = cache.get();
  ASSERT_EQ(third->size(), 2u);
  EXPECT_EQ((*third)[1], (MonitorRect{1920, -200, 3200, 824}));
  EXPECT_EQ(calls, 2);
  // Earlier callers keep their list unchanged.
  EXPECT_EQ(first->size(), 1u);
}

TEST(MonitorCache, EmptyListIsCachedToo) {
  fakeClock clock;
  int calls = 0;
  monitorCache cache(
      [&] {
        ++calls;
        return MonitorList{};
      },
      [&] { return clock.now; });
  EXPECT_TRUE(cache.get()->empty());
  // An age of 1999 ms is fresh and 2000 ms is expired. An empty list must not be taken for a cache
  // not yet filled, or a machine without monitors would enumerate on each call.
  clock.advance(std::chrono::milliseconds(1999));
  EXPECT_TRUE(cache.get()->empty());
  EXPECT_EQ(calls, 1);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(cache.get()->empty());
  EXPECT_EQ(calls, 2);
}

TEST(MonitorCache, AgeCountsFromTheEndOfTheEnumeration) {
  fakeClock clock;
  int calls = 0;
  monitorCache cache(
      [&] {
        ++calls;
        clock.advance(std::chrono::milliseconds(500));  // a slow enumeration
        return MonitorList{{0, 0, 800, 600}};
      },
      [&] { return clock.now; });
  (void)cache.get();
  // The list is now 2400 ms old counted from the start of the enumeration but 1900 ms from its
  // end, so it is still fresh.
  clock.advance(std::chrono::milliseconds(1900));
  (void)cache.get();
  EXPECT_EQ(calls, 1);
}

TEST(MonitorCache, ConcurrentCallersShareOneEnumeration) {
  std::atomic<int> calls{0};
  monitorCache cache(
      [&] {
        ++calls;
        // The sleep keeps the first enumeration running while the other threads arrive. They must
        // wait for its result instead of starting their own.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return MonitorList{{0, 0, 640, 480}};
      },
      [] { return std::chrono::steady_clock::now(); });
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { EXPECT_EQ(cache.get()->size(), 1u); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(calls.load(), 1);
}

// Indices 3 and -1 both fall back to the first monitor. An empty list has no fallback, so callers
// must check the result before using the rectangle.
TEST(Monitors, IndexOutsideTheListMeansMonitorZero) {
  MonitorList l = {{0, 0, 10, 10}, {10, 0, 30, 10}};
  MonitorRect r;
  ASSERT_TRUE(monitorAt(l, 1, &r));
  EXPECT_EQ(r.width(), 20);
  ASSERT_TRUE(monitorAt(l, 3, &r));
  EXPECT_EQ(r.left, 0);
  ASSERT_TRUE(monitorAt(l, -1, &r));
  EXPECT_EQ(r.left, 0);
  EXPECT_FALSE(monitorAt(MonitorList{}, 0, &r));
}

}  // namespace
}  // namespace video
