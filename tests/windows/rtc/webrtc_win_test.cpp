// The statically linked stack under Wine: two webrtcbins in one process over 127.0.0.1, our
// agent end (rtc::PeerConnection) and the webrtcbin test viewer. ICE through libnice on
// Winsock, DTLS, SCTP data channels both ways and H.264 RTP with receiver reports coming back.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "peer.h"
#include "rtc/gst_common.h"
#include "rtc/rtc.h"

namespace {

using namespace std::chrono_literals;

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    _putenv_s("ORVANE_RTC_LOCAL_ADDR", "127.0.0.1");
    // Registers the plugins linked into this program, before the viewer makes its webrtcbin.
    rtc::ensureGstreamer();
  }
};
const auto* env = ::testing::AddGlobalTestEnvironment(new Env);

struct Watch {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<rtc::PeerState> states;
  rtc::DataChannelPtr channel;
  std::vector<std::string> got;
  bool open = false;

  void attach(const rtc::PeerConnectionPtr& pc) {
    pc->onStateChange([this](rtc::PeerState s) {
      std::lock_guard lk(mu);
      states.push_back(s);
      cv.notify_all();
    });
    pc->onDataChannel([this](rtc::DataChannelPtr ch) {
      ch->onOpen([this] {
        std::lock_guard lk(mu);
        open = true;
        cv.notify_all();
      });
      ch->onMessage([this](std::string d, bool) {
        std::lock_guard lk(mu);
        got.push_back(std::move(d));
        cv.notify_all();
      });
      std::lock_guard lk(mu);
      channel = ch;
      cv.notify_all();
    });
  }
  template <class Pred>
  bool wait(std::chrono::milliseconds t, Pred p) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, t, p);
  }
  bool sawState(rtc::PeerState s) {
    return std::find(states.begin(), states.end(), s) != states.end();
  }
};

// One H.264 access unit in Annex B form: SPS, PPS and an IDR slice (the payloader only splits
// NAL units; the viewer counts RTP packets and decodes nothing).
std::string accessUnit(int n) {
  std::string au;
  const std::string start("\0\0\0\1", 4);
  au += start + "\x67\x42\xe0\x1f\x8d\x68\x0a\x03\xda\x10\x00";
  au += start + "\x68\xce\x3c\x80";
  au += start + "\x65\x88\x84" + std::string(1200 + n % 7, static_cast<char>(0x5a));
  return au;
}

TEST(WindowsWebRtc, IceDtlsDataChannelAndVideo) {
  auto t0 = std::chrono::steady_clock::now();
  auto pc = rtc::newPeerConnection({});
  ASSERT_TRUE(pc) << pc.error().text();
  Watch watch;
  watch.attach(*pc);
  rtctest::Viewer viewer(true);
  auto vch = viewer.createChannel("input");
  ASSERT_TRUE(vch);
  auto conn = rtctest::connect(viewer, *pc, true);
  ASSERT_TRUE(conn.error.empty()) << conn.error;
  ASSERT_TRUE(conn.track);
  EXPECT_NE(conn.answer.find("a=rtpmap:102 H264/90000"), std::string::npos) << conn.answer;
  EXPECT_NE(conn.answer.find("a=fingerprint:sha-256 "), std::string::npos) << conn.answer;

  ASSERT_TRUE(watch.wait(30s, [&] { return watch.sawState(rtc::PeerState::Connected); }));
  {
    std::lock_guard lk(conn.local->first);
    ASSERT_FALSE(conn.local->second.empty());
    for (const auto& c : conn.local->second)
      EXPECT_NE(c.candidate.find("127.0.0.1"), std::string::npos) << c.candidate;
  }
  // The data channel: opened by the viewer, messages both ways.
  ASSERT_TRUE(vch->waitOpen(20s));
  ASSERT_TRUE(watch.wait(20s, [&] { return watch.channel && watch.open; }));
  EXPECT_EQ(watch.channel->label(), "input");
  ASSERT_TRUE(vch->send("{\"t\":\"hello\"}", true));
  ASSERT_TRUE(watch.wait(20s, [&] { return !watch.got.empty(); }));
  EXPECT_EQ(watch.got[0], "{\"t\":\"hello\"}");
  ASSERT_TRUE(watch.channel->sendText("{\"t\":\"info\"}"));
  ASSERT_TRUE(vch->waitMessages(1, 20s));
  EXPECT_EQ(vch->messages()[0].data, "{\"t\":\"info\"}");
  auto firstMessage = std::chrono::steady_clock::now() - t0;

  // Media: SRTP packets reach the viewer and its receiver reports reach our RTCP reader.
  std::mutex mu;
  std::condition_variable cv;
  int reports = 0;
  bool readerEnded = false;
  std::thread reader([&] {
    for (;;) {
      auto r = conn.track->readRTCP();
      std::lock_guard lk(mu);
      if (!r) {
        readerEnded = true;
        cv.notify_all();
        return;
      }
      for (auto& p : *r)
        if (p.kind == rtc::RtcpPacket::Kind::ReceiverReport) reports++;
      cv.notify_all();
    }
  });
  auto start = std::chrono::steady_clock::now();
  for (int i = 0;; i++) {
    ASSERT_TRUE(conn.track->writeSample(accessUnit(i), 33ms));
    std::this_thread::sleep_for(33ms);
    {
      std::lock_guard lk(mu);
      if (reports > 0 && viewer.rtpBuffers() >= 50) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now() - start, 40s)
        << "rtp " << viewer.rtpBuffers() << " reports " << reports;
  }
  std::printf("first data-channel message after %lld ms; %llu RTP packets received\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(firstMessage).count()),
              static_cast<unsigned long long>(viewer.rtpBuffers()));

  (*pc)->close();
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return readerEnded; }));
  }
  reader.join();
  EXPECT_TRUE(watch.wait(10s, [&] { return watch.sawState(rtc::PeerState::Closed); }));
  EXPECT_FALSE(watch.channel->sendText("late"));
  viewer.close();
}

}  // namespace
