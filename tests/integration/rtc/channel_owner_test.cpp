// A data channel whose user only registers callbacks and keeps no pointer to it (as the file
// receiver and the tools channel do) still delivers the viewer's messages and can answer
// through a weak pointer: the peer connection holds its channels until it closes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "peer.h"
#include "rtc/rtc.h"

namespace {

using namespace std::chrono_literals;

TEST(WebRtcChannelOwner, ChannelWithoutOutsideOwnerKeepsWorkingUntilClose) {
  setenv("ORVANE_RTC_LOCAL_ADDR", "127.0.0.1", 1);
  gst_init(nullptr, nullptr);
  auto pc = rtc::newPeerConnection({});
  ASSERT_TRUE(pc) << pc.error().text();

  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> got;
    std::weak_ptr<rtc::DataChannel> weak;
  };
  auto seen = std::make_shared<Seen>();
  (*pc)->onDataChannel([seen](rtc::DataChannelPtr ch) {
    std::weak_ptr<rtc::DataChannel> weak = ch;
    {
      std::lock_guard lk(seen->mu);
      seen->weak = weak;
    }
    ch->onMessage([seen, weak](std::string d, bool) {
      if (auto c = weak.lock()) (void)c->sendText("re:" + d);
      std::lock_guard lk(seen->mu);
      seen->got.push_back(std::move(d));
      seen->cv.notify_all();
    });
    // `ch` goes out of scope here.
  });

  rtctest::Viewer viewer(false);
  auto vch = viewer.createChannel("file");
  ASSERT_TRUE(vch);
  auto conn = rtctest::connect(viewer, *pc, false);
  ASSERT_TRUE(conn.error.empty()) << conn.error;
  ASSERT_TRUE(vch->waitOpen(20s));

  std::string err;
  ASSERT_TRUE(vch->send("{\"name\":\"a.txt\"}", true, &err)) << err;
  {
    std::unique_lock lk(seen->mu);
    ASSERT_TRUE(seen->cv.wait_for(lk, 10s, [&] { return !seen->got.empty(); }))
        << "the message never reached the agent";
    EXPECT_EQ(seen->got[0], "{\"name\":\"a.txt\"}");
  }
  ASSERT_TRUE(vch->waitMessages(1, 10s));
  EXPECT_EQ(vch->messages()[0].data, "re:{\"name\":\"a.txt\"}");

  // Closing the connection lets the channel go.
  (*pc)->close();
  for (int i = 0; i < 100; i++) {
    {
      std::lock_guard lk(seen->mu);
      if (seen->weak.expired()) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  std::lock_guard lk(seen->mu);
  EXPECT_TRUE(seen->weak.expired()) << "the channel outlived its closed peer connection";
  viewer.close();
}

}  // namespace
