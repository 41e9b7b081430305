/*
 * Drives the Media Foundation encoder and its worker thread against a scripted layer, so no
 * hardware is needed. Encoder calls are handed to mfWorker, which runs them on its one thread,
 * where the layer records them under the script's mutex. Tests lock the same mutex before reading
 * the counters. Because the layer answers one picture late, the bytes of one Encode call belong to
 * the picture of the call before.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "mf_fake.h"
#include "video/h264_mf.h"

namespace video {
namespace {

Frame solid(int w, int h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  Frame f;
  f.W = w;
  f.H = h;
  f.Stride = 4 * w;
  f.BGRA = true;
  f.Pix.resize(static_cast<std::size_t>(f.Stride) * h);
  // A single colour gives the same luma everywhere, so one luma byte is enough to tell which
  // picture came out.
  for (std::size_t i = 0; i < f.Pix.size(); i += 4) {
    f.Pix[i] = b;
    f.Pix[i + 1] = g;
    f.Pix[i + 2] = r;
    f.Pix[i + 3] = 255;
  }
  return f;
}

// A worker and a scripted layer of their own for each test.
struct fixture {
  // The order of these members matters. The worker is built last and destroyed first, so the
  // script is installed whenever its thread calls into the layer.
  mffake::script s;
  mffake::use installed{s};
  mfWorker worker{mffake::layer.initThread};

  // A failed creation is reported here and gives null, so a test that expects an encoder should
  // assert on the pointer before using it.
  encoderPtr make(int w = 64, int h = 48, int bitrate = 1000000, float fps = 30) {
    auto e = newMFEncoder(worker, mffake::layer, w, h, bitrate, fps);
    EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().text());
    return e.ok() ? std::move(e).value() : nullptr;
  }
  // Every native call ran on the worker thread, and not on the test's.
  void expectWorkerThread() {
    std::lock_guard lk(s.mu);
    ASSERT_FALSE(s.threads.empty());
    for (std::thread::id id : s.threads) {
      EXPECT_EQ(id, worker.threadId());
      EXPECT_NE(id, std::this_thread::get_id());
    }
  }
};

TEST(MFEncoder, AnswersOnePictureLate) {
  fixture fx;
  encoderPtr e = fx.make();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Name(), "Scripted H.264 (hardware)");
  EXPECT_TRUE(e->Hardware());
  EXPECT_EQ(e->Size(), std::make_pair(64, 48));

  // The blue picture is two pixels larger on each side than the encoder, so it must be cropped
  // using its own stride.
  Frame red = solid(64, 48, 0, 0, 255), blue = solid(66, 50, 255, 0, 0);
  auto first = e->Encode(red, 0);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->bytes.empty());  // nothing yet, and no error
  EXPECT_FALSE(first->key);

  auto second = e->Encode(blue, 33);
  ASSERT_TRUE(second.ok());
  auto third = e->Encode(red, 66);
  ASSERT_TRUE(third.ok());
  {
    std::lock_guard lk(fx.s.mu);
    // Times reach the layer in units of 100 ns, so 33 ms becomes 330000. At 30 frames per second
    // the default duration is 10000000 / 30 = 333333.
    EXPECT_EQ(fx.s.times, (std::vector<std::int64_t>{0, 330000, 660000}));
    // The first duration comes from the frame rate (its difference is 0).
    EXPECT_EQ(fx.s.durations, (std::vector<std::int64_t>{333333, 330000, 330000}));
  }
  // The bytes of a call are the previous call's picture, converted to NV12 (luma first).
  ASSERT_EQ(second->bytes.size(), 6u);
  ASSERT_EQ(third->bytes.size(), 6u);
  // Byte 5 is the luma sample, after a four-byte start code and one NAL header byte.
  const std::uint8_t yRed = second->bytes[5], yBlue = third->bytes[5];
  EXPECT_NE(yRed, yBlue);
  EXPECT_EQ(yRed, 82);  // BT.601 limited range: red is Y 82, blue Y 41
  EXPECT_EQ(yBlue, 41);
  EXPECT_TRUE(second->key);  // a clean point
  EXPECT_FALSE(third->key);
  e->Close();
  fx.expectWorkerThread();
}

TEST(MFEncoder, SameMillisecondGetsTheDefaultDuration) {
  fixture fx;
  encoderPtr e = fx.make(64, 48, 1000000, 25.9f);  // the frame rate is truncated to 25
  Frame f = solid(64, 48, 1, 2, 3);
  ASSERT_TRUE(e->Encode(f, 5).ok());
  ASSERT_TRUE(e->Encode(f, 5).ok());
  ASSERT_TRUE(e->Encode(f, 4).ok());  // a step back counts like no step
  std::lock_guard lk(fx.s.mu);
  EXPECT_EQ(fx.s.openFps, std::vector<int>{25});
  // The first picture is measured from time 0, so 5 ms gives 50000. The next two differ by 0 and
  // -1 ms and get 10000000 / 25 = 400000, so a duration handed to the layer stays positive.
  EXPECT_EQ(fx.s.durations, (std::vector<std::int64_t>{50000, 400000, 400000}));
}

TEST(MFEncoder, CreationErrors) {
  struct tc {
    std::int32_t init;
    bool openFails;
    std::string openErr, name, want;
  };
  // In each row, an empty want means that creation must succeed.
  const tc cases[] = {
      {-1, false, "", "x", "media foundation unavailable"},
      {0, true, "no hardware H.264 encoder (0x00000000)", "",
       "hardware encoder: no hardware H.264 encoder (0x00000000)"},
      {0, true, "SetInputType (0xc00d36b4)", "", "hardware encoder: SetInputType (0xc00d36b4)"},
      {0, true, "", "", "hardware encoder: "},  // every candidate failed to activate
      {0, false, "", "", ""},                   // no friendly name: the default one
  };
  for (const tc& c : cases) {
    fixture fx;
    fx.s.initResult = c.init;
    fx.s.openFails = c.openFails;
    fx.s.openErr = c.openErr;
    fx.s.name = c.name;
    // The second call shows what is remembered: a failed initialisation is reported again without
    // a retry, while a failed open is tried afresh.
    for (int call = 0; call < 2; ++call) {
      auto e = newMFEncoder(fx.worker, mffake::layer, 64, 48, 1000000, 30);
      if (c.want.empty()) {
        ASSERT_TRUE(e.ok());
        EXPECT_EQ((*e)->Name(), "Hardware H.264 (hardware)");
        continue;
      }
      ASSERT_FALSE(e.ok()) << c.want;
      EXPECT_EQ(e.error().text(), c.want);
    }
    std::lock_guard lk(fx.s.mu);
    EXPECT_EQ(fx.s.inits, 1) << c.want;  // the worker initialises once, failed or not
    // When initialisation fails, no encoder is opened. Otherwise both calls reach the layer,
    // giving two opens.
    EXPECT_EQ(fx.s.opens, c.init == 0 ? 2 : 0) << c.want;
    EXPECT_EQ(fx.s.live, 0) << c.want;
  }
}

TEST(MFEncoder, EncodeFailures) {
  struct tc {
    int failBeginAt, failSubmitAt;
  };
  // Either native step fails on the second picture, so the first one proves the encoder worked.
  // Both failures must give the caller the same error.
  for (tc c : {tc{2, 0}, tc{0, 2}}) {
    fixture fx;
    fx.s.failBeginAt = c.failBeginAt;
    fx.s.failSubmitAt = c.failSubmitAt;
    encoderPtr e = fx.make();
    Frame f = solid(64, 48, 9, 9, 9);
    EXPECT_TRUE(e->Encode(f, 0).ok());
    auto bad = e->Encode(f, 40);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text(), "hardware encode failed");
  }
  fixture fx;
  encoderPtr e = fx.make();
  // Two pixels too narrow for the 64-pixel encoder, with the right height.
  Frame narrow = solid(62, 48, 0, 0, 0);
  auto small = e->Encode(narrow, 0);
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(small.error().text(), "frame smaller than encoder");
  std::lock_guard lk(fx.s.mu);
  EXPECT_EQ(fx.s.begins, 0);  // refused before any native call
}

TEST(MFEncoder, RateAndKeyFrameRequestsAreForwarded) {
  fixture fx;
  encoderPtr e = fx.make();
  // Both requests are made before any picture, so they must not depend on an earlier Encode.
  e->SetRate(2000000, 60);
  e->ForceIDR();
  Frame f = solid(64, 48, 9, 9, 9);
  ASSERT_TRUE(e->Encode(f, 0).ok());
  {
    std::lock_guard lk(fx.s.mu);
    EXPECT_EQ(fx.s.bitrates, std::vector<int>{2000000});
    EXPECT_EQ(fx.s.forceIDRs, 1);
    // The frame rate stays the one given at creation.
    EXPECT_EQ(fx.s.durations, std::vector<std::int64_t>{333333});
  }
  fx.expectWorkerThread();
}

TEST(MFEncoder, CloseReleasesOnTheWorkerOnce) {
  fixture fx;
  {
    encoderPtr e = fx.make();
    Frame f = solid(64, 48, 9, 9, 9);
    ASSERT_TRUE(e->Encode(f, 0).ok());
    e->Close();
    // A second Close must not release the native encoder again, and neither may the destructor at
    // the end of the block.
    e->Close();
    {
      std::lock_guard lk(fx.s.mu);
      EXPECT_EQ(fx.s.closes, 1);
      EXPECT_EQ(fx.s.live, 0);
    }
    e->ForceIDR();  // nothing reaches the layer after Close
    e->SetRate(1, 1);
  }
  {
    encoderPtr dropped = fx.make();  // an encoder let go without Close closes itself
  }
  std::lock_guard lk(fx.s.mu);
  // One close comes from the explicit call and one from the destructor of the dropped encoder.
  EXPECT_EQ(fx.s.closes, 2);
  EXPECT_EQ(fx.s.live, 0);
  EXPECT_EQ(fx.s.forceIDRs, 0);
  EXPECT_TRUE(fx.s.bitrates.empty());
}

TEST(MFWorker, RunsEveryCallerOnOneThreadOneAtATime) {
  mffake::script s;
  mffake::use installed{s};
  mfWorker worker{mffake::layer.initThread};
  std::atomic<int> inside{0}, most{0}, runs{0};
  std::vector<std::thread> callers;
  std::mutex idsMu;
  std::vector<std::thread::id> ids;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      for (int k = 0; k < 25; ++k) {
        EXPECT_TRUE(worker.run([&] {
          // If two callers ever ran together, one of them would count 2 here. The yield below
          // gives other threads a chance to get in while the count is raised.
          const int now = ++inside;
          most = std::max(most.load(), now);
          std::this_thread::yield();
          --inside;
          ++runs;
          std::lock_guard lk(idsMu);
          ids.push_back(std::this_thread::get_id());
        }));
      }
    });
  }
  for (auto& t : callers) t.join();
  // Four callers with 25 calls each make 100, so no call was dropped or run twice.
  EXPECT_EQ(runs.load(), 100);
  EXPECT_EQ(most.load(), 1);
  for (auto id : ids) EXPECT_EQ(id, worker.threadId());
  std::lock_guard lk(s.mu);
  EXPECT_EQ(s.inits, 1);
}

// When the thread can't be initialised, run returns false and discards the work. The second call
// shows that the failure lasts.
TEST(MFWorker, FailedInitialisationRunsNothing) {
  mffake::script s;
  s.initResult = -1;
  mffake::use installed{s};
  mfWorker worker{mffake::layer.initThread};
  bool ran = false;
  EXPECT_FALSE(worker.run([&] { ran = true; }));
  EXPECT_FALSE(worker.run([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace video
