#include "rtc/loopback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "rtc/sdp.h"

namespace {

using namespace std::chrono_literals;
using rtc::loopback::Pair;

TEST(Loopback, OfferAnswerAndTrack) {
  Pair pair;
  auto pc = pair.agent();
  auto plain = pair.makeOffer(false);
  auto video = pair.makeOffer(true);
  EXPECT_EQ(plain.sdp.find("H264/90000"), std::string::npos);
  EXPECT_NE(video.sdp.find("m=video"), std::string::npos);
  EXPECT_NE(video.sdp.find("a=rtpmap:127 H264/90000"), std::string::npos);

  // Before the offer there is nothing to add a track to.
  EXPECT_FALSE(pc->addH264Track("screen", "orvane"));
  ASSERT_TRUE(pc->setRemoteDescription(video));
  auto track = pc->addH264Track("screen", "orvane");
  ASSERT_TRUE(track) << track.error().text();
  EXPECT_EQ((*track)->mimeType(), "video/H264");
  auto answer = pc->createAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->type, "answer");
  EXPECT_NE(answer->sdp.find("a=rtpmap:127 H264/90000"), std::string::npos);
  EXPECT_NE(answer->sdp.find("profile-level-id=42e01f"), std::string::npos);
  EXPECT_NE(answer->sdp.find("a=max-message-size:"), std::string::npos);
  EXPECT_FALSE(pc->localDescription());
  ASSERT_TRUE(pc->setLocalDescription(*answer));
  EXPECT_EQ(pc->localDescription()->sdp, answer->sdp);

  ASSERT_TRUE((*track)->writeSample(std::string_view("\0\0\0\1\x65", 5), 33ms));
  ASSERT_TRUE((*track)->writeSample(std::string_view("\0\0\0\1\x41", 5), 34ms));
  ASSERT_TRUE(pair.waitSamples(2, 1s));
  EXPECT_EQ(pair.samples()[1].duration, 34ms);
  EXPECT_EQ(pair.samples()[0].bytes, std::string("\0\0\0\1\x65", 5));

  // RTCP: raw packets are parsed; a cancelled wait returns; close ends the reader.
  pair.injectRawRtcp(std::string("\x81\xce\x00\x02\0\0\0\1\0\0\0\2", 12));
  auto got = (*track)->readRTCP();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].kind, rtc::RtcpPacket::Kind::PictureLoss);
  util::Event cancel;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    cancel.raise();
  });
  EXPECT_FALSE((*track)->readRTCP(&cancel));
  t.join();
  std::thread reader([&] { EXPECT_FALSE((*track)->readRTCP()); });
  pc->close();
  reader.join();
  EXPECT_FALSE((*track)->writeSample("x", 1ms));
}

TEST(Loopback, OfferWithoutVideoGetsNoTrack) {
  Pair pair;
  auto pc = pair.agent();
  ASSERT_TRUE(pc->setRemoteDescription(pair.makeOffer(false)));
  EXPECT_FALSE(pc->addH264Track("screen", "orvane"));
  auto answer = pc->createAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->sdp.find("m=video"), std::string::npos);
}

TEST(Loopback, CallOrderAndInjectedFailures) {
  Pair pair;
  auto pc = pair.agent();
  pair.failNextSetRemote("bad offer");
  (void)pc->addRemoteCandidate({"candidate:1 1 udp 1 10.0.0.1 1 typ host", "0", 0, {}});
  auto r = pc->setRemoteDescription(pair.makeOffer(true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "bad offer");
  ASSERT_TRUE(pc->setRemoteDescription(pair.makeOffer(true)));
  pair.failNextAddTrack("no encoder");
  EXPECT_FALSE(pc->addH264Track("screen", "orvane"));
  pair.failNextCreateAnswer("no answer");
  EXPECT_FALSE(pc->createAnswer());
  auto a = pc->createAnswer();
  ASSERT_TRUE(a);
  pair.failNextSetLocal("nope");
  EXPECT_FALSE(pc->setLocalDescription(*a));
  std::vector<std::string> want = {"candidate:candidate:1 1 udp 1 10.0.0.1 1 typ host",
                                   "setRemote:offer:failed",
                                   "setRemote:offer",
                                   "addTrack:screen/orvane:failed",
                                   "createAnswer:failed",
                                   "createAnswer",
                                   "setLocal:answer:failed"};
  EXPECT_EQ(pair.calls(), want);
  ASSERT_EQ(pair.remoteCandidates().size(), 1u);
  EXPECT_EQ(pair.remoteCandidates()[0].sdpMid, "0");
}

TEST(Loopback, ChannelsBothWaysWithBackPressure) {
  Pair pair;
  auto pc = pair.agent();
  std::vector<rtc::DataChannelPtr> got;
  std::vector<std::string> events;
  std::mutex mu;
  pc->onDataChannel([&](rtc::DataChannelPtr ch) {
    std::lock_guard lk(mu);
    got.push_back(ch);
    auto label = ch->label();
    ch->onOpen([&, label] {
      std::lock_guard lk2(mu);
      events.push_back("open " + label);
    });
    ch->onMessage([&, label](std::string d, bool text) {
      std::lock_guard lk2(mu);
      events.push_back(label + (text ? " text " : " bin ") + d);
    });
    ch->onClose([&, label] {
      std::lock_guard lk2(mu);
      events.push_back("close " + label);
    });
  });
  auto input = pair.openChannel("input");
  auto screen = pair.openChannel("screen", false);
  ASSERT_TRUE(input->sendText("hello"));
  EXPECT_FALSE(screen->sendText("early"));
  pair.idle();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]->readyState(), rtc::ChannelState::Connecting);
  EXPECT_FALSE(got[1]->sendBinary("x"));
  screen->open();
  ASSERT_TRUE(screen->sendBinary(std::string("\0\1", 2)));
  pair.idle();

  // Agent -> viewer with a manual drain: bufferedAmount counts what is not delivered.
  screen->setAutoDrain(false);
  std::string big(1 << 20, 'x');
  for (int i = 0; i < 3; i++) ASSERT_TRUE(got[1]->sendBinary(big));
  EXPECT_EQ(got[1]->bufferedAmount(), 3u << 20);
  EXPECT_EQ(screen->drain(1 << 20), 1u << 20);
  EXPECT_EQ(got[1]->bufferedAmount(), 2u << 20);
  EXPECT_EQ(screen->received().size(), 1u);
  screen->drainAll();
  EXPECT_EQ(got[1]->bufferedAmount(), 0u);
  ASSERT_TRUE(got[0]->sendText("hi viewer"));
  ASSERT_TRUE(input->waitReceived(1, 1s));
  EXPECT_TRUE(input->received()[0].isText);

  input->close();
  pair.idle();
  EXPECT_FALSE(got[0]->sendText("gone"));
  pc->close();  // closes the rest
  pair.idle();
  EXPECT_TRUE(screen->closed());
  std::vector<std::string> want = {"open input",  "input text hello",
                                   "open screen", std::string("screen bin \0\1", 13),
                                   "close input", "close screen"};
  std::lock_guard lk(mu);
  EXPECT_EQ(events, want);
}

TEST(Loopback, StatesComeOnTheCallbackThread) {
  Pair pair;
  auto pc = pair.agent();
  std::vector<rtc::PeerState> states;
  std::atomic<bool> onCaller{false};
  auto caller = std::this_thread::get_id();
  std::vector<rtc::IceCandidate> local;
  pc->onLocalCandidate([&](const rtc::IceCandidate& c) { local.push_back(c); });
  pc->onStateChange([&](rtc::PeerState s) {
    if (std::this_thread::get_id() == caller) onCaller = true;
    states.push_back(s);
    // Closing from inside a callback must not deadlock.
    if (s == rtc::PeerState::Failed) pair.agent()->close();
  });
  pair.emitLocalCandidate({"candidate:1 1 udp 1 127.0.0.1 9 typ host", "0", 0, "u"});
  pair.injectState(rtc::PeerState::Connecting);
  pair.injectState(rtc::PeerState::Failed);
  pair.idle();
  pc->close();  // second close: no second closed state
  pair.idle();
  EXPECT_FALSE(onCaller);
  std::vector<rtc::PeerState> want = {rtc::PeerState::Connecting, rtc::PeerState::Failed,
                                      rtc::PeerState::Closed};
  EXPECT_EQ(states, want);
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0].usernameFragment, "u");
  EXPECT_TRUE(pair.agentClosed());
  EXPECT_FALSE(pc->setRemoteDescription(pair.makeOffer(false)));
}

TEST(Loopback, FactoryRecordsConfiguration) {
  Pair pair;
  rtc::Configuration cfg;
  cfg.policy = rtc::TransportPolicy::Relay;
  auto pc = pair.create(cfg);
  ASSERT_TRUE(pc);
  EXPECT_EQ(*pc, pair.agent());
  EXPECT_EQ(pair.configuration()->policy, rtc::TransportPolicy::Relay);
  EXPECT_FALSE(pair.create(cfg));
  EXPECT_EQ(pair.createCount(), 2);
}

}  // namespace
