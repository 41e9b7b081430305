// Two real webrtcbin peers in one process over 127.0.0.1: our agent end (rtc::PeerConnection)
// and a small offering viewer written against GStreamer directly.
#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "peer.h"
#include "rtc/rtc.h"
#include "util/event.h"

namespace {

using namespace std::chrono_literals;

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("ORVANE_RTC_LOCAL_ADDR", "127.0.0.1", 1);
    gst_init(nullptr, nullptr);
  }
};
const auto* env = ::testing::AddGlobalTestEnvironment(new Env);

// Records what the agent's callbacks saw.
struct AgentWatch {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<rtc::PeerState> states;
  std::vector<rtc::DataChannelPtr> channels;
  std::vector<std::thread::id> stateThreads;

  void attach(const rtc::PeerConnectionPtr& pc) {
    pc->onStateChange([this](rtc::PeerState s) {
      std::lock_guard lk(mu);
      states.push_back(s);
      stateThreads.push_back(std::this_thread::get_id());
      cv.notify_all();
    });
    pc->onDataChannel([this](rtc::DataChannelPtr ch) {
      std::lock_guard lk(mu);
      channels.push_back(ch);
      cv.notify_all();
    });
  }
  bool waitState(rtc::PeerState s, std::chrono::milliseconds t) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, t,
                       [&] { return std::find(states.begin(), states.end(), s) != states.end(); });
  }
  rtc::DataChannelPtr waitChannel(std::chrono::milliseconds t) {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, t, [&] { return !channels.empty(); })) return nullptr;
    return channels.front();
  }
};

std::string pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + seed) & 0xff);
  return s;
}

TEST(WebRtc, DataChannelFromOffererAndLargeMessagesBothWays) {
  auto pc = rtc::newPeerConnection({});
  ASSERT_TRUE(pc) << pc.error().text();
  AgentWatch watch;
  watch.attach(*pc);
  rtctest::Viewer viewer(false);
  auto vch = viewer.createChannel("tools");
  ASSERT_TRUE(vch);
  // Like a browser, the viewer announces the size it accepts.
  auto conn = rtctest::connect(viewer, *pc, false, "max-message-size:262144");
  ASSERT_TRUE(conn.error.empty()) << conn.error;
  EXPECT_NE(conn.answer.find("a=max-message-size:262144\r\n"), std::string::npos) << conn.answer;

  ASSERT_TRUE(watch.waitState(rtc::PeerState::Connected, 20s));
  {
    std::lock_guard lk(conn.local->first);
    ASSERT_FALSE(conn.local->second.empty());
    for (const auto& c : conn.local->second) {
      EXPECT_EQ(c.candidate.rfind("candidate:", 0), 0u) << c.candidate;
      EXPECT_NE(c.candidate.find("127.0.0.1"), std::string::npos) << c.candidate;
      EXPECT_TRUE(c.sdpMid && !c.sdpMid->empty());
      EXPECT_EQ(c.sdpMLineIndex, 0);
      EXPECT_TRUE(c.usernameFragment && !c.usernameFragment->empty());
    }
  }
  auto ch = watch.waitChannel(10s);
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->label(), "tools");
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, bool>> got;
  bool opened = false;
  ch->onOpen([&] {
    std::lock_guard lk(mu);
    opened = true;
    cv.notify_all();
  });
  ch->onMessage([&](std::string d, bool text) {
    std::lock_guard lk(mu);
    got.emplace_back(std::move(d), text);
    cv.notify_all();
  });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return opened; })) << "already-open channel not opened";
  }
  EXPECT_EQ(ch->readyState(), rtc::ChannelState::Open);
  ASSERT_TRUE(vch->waitOpen(10s));

  // Viewer -> agent: text, 64 KiB binary, and a 64 KiB JSON text: the largest message that
  // arrives whole whatever the sender's chunk size.
  const std::string k64 = pattern(65536, 1), k256 = pattern(262144, 2);
  const std::string envelope = "{\"data\":\"\",\"name\":\"report.pdf\",\"seq\":12345}";
  const std::string chunk = "{\"data\":\"" + std::string(65536 - envelope.size(), 'A') +
                            "\",\"name\":\"report.pdf\",\"seq\":12345}";
  ASSERT_EQ(chunk.size(), rtc::kMaxIncomingMessage);
  std::string err;
  ASSERT_TRUE(vch->send("{\"op\":\"ls\"}", true, &err)) << err;
  ASSERT_TRUE(vch->send(k64, false, &err)) << err;
  ASSERT_TRUE(vch->send(chunk, true, &err)) << err;
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return got.size() >= 3; }));
    EXPECT_EQ(got[0], std::make_pair(std::string("{\"op\":\"ls\"}"), true));
    EXPECT_TRUE(got[1].first == k64 && !got[1].second) << got[1].first.size();
    EXPECT_TRUE(got[2].first == chunk && got[2].second) << got[2].first.size();
  }

  // Agent -> viewer: the same chunk, and 256 KiB, which our answer's a=max-message-size lets
  // us send (webrtcbin's send limit) and which our stack sends whole. (webrtcbin as a receiver
  // hands over messages above 64 KiB in pieces; browsers reassemble them. So here only the bytes
  // and their order are checked for the big one.) One byte over our announced size is refused, and
  // the channel stays usable.
  EXPECT_FALSE(ch->sendBinary(k256 + "x"));
  ASSERT_TRUE(ch->sendText(chunk));
  ASSERT_TRUE(ch->sendBinary(k256));
  ASSERT_TRUE(vch->waitMessages(1, 20s));
  std::string joined;
  for (int i = 0; i < 200 && joined.size() < k256.size(); i++) {
    joined.clear();
    auto vm = vch->messages();
    for (std::size_t j = 1; j < vm.size(); j++) joined += vm[j].data;
    if (joined.size() < k256.size()) std::this_thread::sleep_for(50ms);
  }
  auto vm = vch->messages();
  EXPECT_TRUE(vm[0].text && vm[0].data == chunk) << vm[0].data.size();
  EXPECT_TRUE(joined == k256) << joined.size();

  // Close: idempotent, the closed state comes once and not on the closing thread; the
  // channel then refuses to send.
  std::thread other([&] { (*pc)->close(); });
  (*pc)->close();
  other.join();
  (*pc)->close();
  EXPECT_FALSE(ch->sendText("late"));
  EXPECT_EQ(ch->readyState(), rtc::ChannelState::Closed);
  ASSERT_TRUE(watch.waitState(rtc::PeerState::Closed, 5s));
  std::this_thread::sleep_for(100ms);
  std::lock_guard lk(watch.mu);
  EXPECT_EQ(std::count(watch.states.begin(), watch.states.end(), rtc::PeerState::Closed), 1);
  EXPECT_NE(watch.stateThreads.back(), std::this_thread::get_id());
  EXPECT_NE(watch.stateThreads.back(), other.get_id());
  viewer.close();
}

// H.264 access units from OpenH264 through GStreamer, as our encoder would give them.
std::vector<std::string> encodeFrames(int n) {
  GstElement* p = gst_parse_launch(
      ("videotestsrc num-buffers=" + std::to_string(n) +
       " ! video/x-raw,format=I420,width=320,height=240,framerate=30/1 ! openh264enc "
       "gop-size=30 ! video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=out "
       "sync=false")
          .c_str(),
      nullptr);
  std::vector<std::string> out;
  if (!p) return out;
  GstElement* sink = gst_bin_get_by_name(GST_BIN(p), "out");
  gst_element_set_state(p, GST_STATE_PLAYING);
  while (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 5 * GST_SECOND)) {
    GstBuffer* b = gst_sample_get_buffer(s);
    GstMapInfo m;
    gst_buffer_map(b, &m, GST_MAP_READ);
    out.emplace_back(reinterpret_cast<const char*>(m.data), m.size);
    gst_buffer_unmap(b, &m);
    gst_sample_unref(s);
  }
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(p);
  return out;
}

// A viewer that announces 64 KiB (or nothing, which means the same) gets no larger message:
// webrtcbin would send it and the viewer drop it unseen, so the send fails here instead.
TEST(WebRtc, SendsStayWithinTheViewersAnnouncedMessageSize) {
  for (const char* line : {"max-message-size:65536", ""}) {
    auto pc = rtc::newPeerConnection({});
    ASSERT_TRUE(pc) << pc.error().text();
    AgentWatch watch;
    watch.attach(*pc);
    rtctest::Viewer viewer(false);
    auto vch = viewer.createChannel("tools");
    ASSERT_TRUE(vch);
    auto conn = rtctest::connect(viewer, *pc, false, line);
    ASSERT_TRUE(conn.error.empty()) << conn.error;
    auto ch = watch.waitChannel(10s);
    ASSERT_TRUE(ch);
    ASSERT_TRUE(vch->waitOpen(20s));
    EXPECT_EQ(ch->maxMessageSize(), 65536u) << line;
    auto over = ch->sendText(std::string(65537, 'a'));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text(),
              "data channel: a message of 65537 bytes is larger than the viewer accepts (65536)");
    EXPECT_FALSE(ch->sendBinary(std::string(65537, 'b')));
    ASSERT_TRUE(ch->sendText(std::string(65536, 'c')));
    ASSERT_TRUE(vch->waitMessages(1, 20s));
    auto vm = vch->messages();
    EXPECT_EQ(vm[0].data, std::string(65536, 'c'));
    (*pc)->close();
    viewer.close();
  }
}

TEST(WebRtc, H264TrackNegotiatesSamplesFlowAndReportsReturn) {
  auto frames = encodeFrames(90);
  ASSERT_GE(frames.size(), 60u);

  auto pc = rtc::newPeerConnection({});
  ASSERT_TRUE(pc) << pc.error().text();
  AgentWatch watch;
  watch.attach(*pc);
  rtctest::Viewer viewer(true);
  auto vch = viewer.createChannel("screen");
  auto conn = rtctest::connect(viewer, *pc, true);
  ASSERT_TRUE(conn.error.empty()) << conn.error;
  ASSERT_TRUE(conn.track);
  EXPECT_EQ(conn.track->mimeType(), "video/H264");
  EXPECT_NE(conn.answer.find("a=rtpmap:102 H264/90000"), std::string::npos) << conn.answer;
  EXPECT_NE(conn.answer.find("profile-level-id=42e01f"), std::string::npos) << conn.answer;
  ASSERT_TRUE(watch.waitState(rtc::PeerState::Connected, 20s));

  // The RTCP reader runs as the video code runs it: on its own task until reading fails.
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
  for (std::size_t i = 0; viewer.rtpBuffers() == 0 || i < frames.size(); i++) {
    ASSERT_TRUE(conn.track->writeSample(frames[i % frames.size()], 33ms));
    std::this_thread::sleep_for(33ms);
    {
      std::unique_lock lk(mu);
      if (reports > 0 && viewer.rtpBuffers() > 0) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now() - start, 30s) << "rtp " << viewer.rtpBuffers();
  }
  EXPECT_GT(viewer.rtpBuffers(), 0u);
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 15s, [&] { return reports > 0; })) << "no receiver report";
  }
  (*pc)->close();
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 5s, [&] { return readerEnded; }));
  }
  reader.join();
  EXPECT_FALSE(conn.track->writeSample(frames[0], 33ms));
  viewer.close();
}

TEST(WebRtc, CloseWhileCallbacksRunOrFromInsideOne) {
  for (bool fromCallback : {false, true}) {
    auto pc = rtc::newPeerConnection({});
    ASSERT_TRUE(pc);
    rtc::PeerConnectionPtr agent = *pc;
    AgentWatch watch;
    watch.attach(agent);
    util::Event inCallback, release;
    util::Event closedInside;  // raised once close() called from the callback has returned
    agent->onDataChannel([&, agent](rtc::DataChannelPtr ch) {
      {
        std::lock_guard lk(watch.mu);
        watch.channels.push_back(ch);
      }
      ch->onMessage([&, agent](std::string, bool) {
        inCallback.raise();
        if (fromCallback) {
          agent->close();
          closedInside.raise();
        } else {
          release.waitFor(5s);
        }
      });
    });
    rtctest::Viewer viewer(false);
    auto vch = viewer.createChannel("input");
    auto conn = rtctest::connect(viewer, agent, false);
    ASSERT_TRUE(conn.error.empty()) << conn.error;
    ASSERT_TRUE(vch->waitOpen(20s));
    ASSERT_TRUE(vch->send("x", true));
    ASSERT_TRUE(inCallback.waitFor(10s));
    if (!fromCallback) {
      auto t0 = std::chrono::steady_clock::now();
      agent->close();  // a callback is still running: close must not wait for it
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
      release.raise();
    }
    ASSERT_TRUE(watch.waitState(rtc::PeerState::Closed, 10s));
    if (fromCallback) {
      EXPECT_TRUE(closedInside.waitFor(10s));
    }
    viewer.close();
  }
}

TEST(WebRtc, BadInputGetsErrors) {
  auto pc = rtc::newPeerConnection({});
  ASSERT_TRUE(pc);
  EXPECT_FALSE((*pc)->setRemoteDescription({"offer", "this is not sdp"}));
  EXPECT_FALSE((*pc)->setRemoteDescription({"bogus", "v=0\r\n"}));
  EXPECT_FALSE((*pc)->addH264Track("screen", "orvane"));  // no offer yet
  (void)(*pc)->addRemoteCandidate({"candidate:garbage", "0", 0, {}});
  (*pc)->close();
  EXPECT_FALSE((*pc)->createAnswer());
  EXPECT_FALSE((*pc)->addRemoteCandidate({"candidate:1 1 udp 1 127.0.0.1 9 typ host", {}, 0, {}}));
}

}  // namespace
