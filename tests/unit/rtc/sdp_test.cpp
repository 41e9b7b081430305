#include "rtc/sdp.h"

#include <gtest/gtest.h>

namespace {

std::string offerWith(const std::string& video) {
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=ice-ufrag:abcd\r\na=mid:0\r\n"
         "a=sctp-port:5000\r\n" +
         video;
}

TEST(SdpChoice, PayloadTypeFromRawLines) {
  struct Case {
    const char* name;
    std::string video;
    int pt;  // 0: none
  };
  const std::string m = "m=video 9 UDP/TLS/RTP/SAVPF 96 102 106 127 108\r\na=mid:1\r\n";
  std::vector<Case> cases = {
      {"constrained baseline wins over baseline listed first",
       m + "a=rtpmap:102 H264/90000\r\na=fmtp:102 "
           "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
           "a=rtpmap:127 H264/90000\r\na=fmtp:127 "
           "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n",
       127},
      {"packetization-mode 0 is skipped",
       m + "a=rtpmap:106 H264/90000\r\na=fmtp:106 "
           "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f\r\n"
           "a=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=1;profile-level-id=42001f\r\n",
       102},
      {"first of equal rank in m= order",
       m + "a=rtpmap:127 H264/90000\r\na=fmtp:127 packetization-mode=1;profile-level-id=42e01f\r\n"
           "a=rtpmap:106 H264/90000\r\na=fmtp:106 packetization-mode=1;profile-level-id=42E01F\r\n",
       106},
      {"high profile only: none",
       m + "a=rtpmap:108 H264/90000\r\na=fmtp:108 packetization-mode=1;profile-level-id=64001f\r\n",
       0},
      {"lower-case codec name and no fmtp level",
       m + "a=rtpmap:96 h264/90000\r\na=fmtp:96 packetization-mode=1\r\n", 96},
      {"no fmtp means packetization-mode 0", m + "a=rtpmap:96 H264/90000\r\n", 0},
      {"VP8 only", m + "a=rtpmap:96 VP8/90000\r\n", 0},
      {"H264 outside a video section",
       "m=audio 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264/90000\r\n"
       "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f\r\n",
       0},
  };
  for (const auto& c : cases) {
    auto got = rtc::sdp::chooseH264(offerWith(c.video));
    if (c.pt == 0) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->payloadType, c.pt) << c.name;
    EXPECT_EQ(got->mline, 1) << c.name;
    EXPECT_EQ(got->mid, "1") << c.name;
  }
}

TEST(SdpChoice, KeepsTheOffersFmtpText) {
  auto got = rtc::sdp::chooseH264(offerWith(
      "m=video 9 UDP/TLS/RTP/SAVPF 127\na=mid:video0\na=rtpmap:127 H264/90000\n"
      "a=fmtp:127 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\n"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->fmtp, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  EXPECT_EQ(got->profileLevelId, "42e01f");
  EXPECT_EQ(got->mid, "video0");
}

TEST(SdpChoice, PlayoutDelayExtensionId) {
  const std::string m =
      "m=video 9 UDP/TLS/RTP/SAVPF 127\r\na=mid:1\r\na=rtpmap:127 H264/90000\r\n"
      "a=fmtp:127 packetization-mode=1;profile-level-id=42e01f\r\n";
  const std::string uri = " http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
  struct Case {
    std::string extmap;
    int id;
  } cases[] = {
      {"a=extmap:5" + uri + "\r\n", 5},
      {"a=extmap:3/sendrecv" + uri + "\r\n", 3},
      {"a=extmap:2 urn:ietf:params:rtp-hdrext:toffset\r\na=extmap:14" + uri + "\r\n", 14},
      {"a=extmap:15" + uri + "\r\n", 0},  // two-byte form only
      {"a=extmap:0" + uri + "\r\n", 0},
      {"a=extmap:x" + uri + "\r\n", 0},
      {"a=extmap:5" + uri + "-not\r\n", 0},
      {"a=extmap:5\r\n", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    auto got = rtc::sdp::chooseH264(offerWith(m + c.extmap));
    ASSERT_TRUE(got) << c.extmap;
    EXPECT_EQ(got->playoutDelayId, c.id) << c.extmap;
  }
}

TEST(SdpPatch, AnswerAnnouncesThePlayoutDelayItSends) {
  rtc::sdp::H264Choice h{127, 1, "1", "", "42e01f"};
  h.playoutDelayId = 5;
  const std::string line = "a=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
  const std::string answer =
      "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 127\r\na=mid:1\r\na=rtpmap:127 H264/90000\r\n";
  std::string out = rtc::sdp::patchAnswer(answer, h);
  EXPECT_NE(out.find("a=mid:1\r\n" + line + "\r\na=rtpmap:127"), std::string::npos) << out;
  // Once only, also when the stack wrote it already; not at all when the track does not send it.
  out = rtc::sdp::patchAnswer(out, h);
  EXPECT_EQ(out.find(line), out.rfind(line)) << out;
  h.playoutDelayId = 0;
  EXPECT_EQ(rtc::sdp::patchAnswer(answer, h).find("extmap"), std::string::npos);
}

TEST(SdpChoice, ReceiverEstimateAskedForThePayloadType) {
  const std::string m =
      "m=video 9 UDP/TLS/RTP/SAVPF 127 96\r\na=mid:1\r\na=rtpmap:127 H264/90000\r\n"
      "a=fmtp:127 packetization-mode=1;profile-level-id=42e01f\r\na=rtpmap:96 VP8/90000\r\n";
  const struct {
    std::string fb;
    bool remb;
  } cases[] = {
      {"a=rtcp-fb:127 goog-remb\r\n", true},
      {"a=rtcp-fb:* goog-remb\r\n", true},
      {"a=rtcp-fb:96 goog-remb\r\na=rtcp-fb:127 transport-cc\r\n", false},  // another format's
      {"a=rtcp-fb:127 goog-remb-x\r\n", false},
      {"a=rtcp-fb:127\r\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto got = rtc::sdp::chooseH264(offerWith(m + c.fb));
    ASSERT_TRUE(got) << c.fb;
    EXPECT_EQ(got->remb, c.remb) << c.fb;
  }
}

TEST(SdpPatch, AnswerAsksForTheEstimateOnlyWhenOffered) {
  rtc::sdp::H264Choice h{127, 1, "1", "", "42e01f"};
  const std::string line = "a=rtcp-fb:127 goog-remb";
  const std::string answer =
      "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 127\r\na=mid:1\r\na=rtpmap:127 H264/90000\r\n"
      "a=rtcp-fb:127 nack\r\n";
  EXPECT_EQ(rtc::sdp::patchAnswer(answer, h).find("goog-remb"), std::string::npos);
  h.remb = true;
  std::string out = rtc::sdp::patchAnswer(answer, h);
  EXPECT_NE(out.find("a=rtpmap:127 H264/90000\r\n" + line + "\r\n"), std::string::npos) << out;
  out = rtc::sdp::patchAnswer(out, h);  // once only
  EXPECT_EQ(out.find(line), out.rfind(line)) << out;
}

TEST(SdpPatch, AnswerGetsOfferFmtpAndMaxMessageSize) {
  rtc::sdp::H264Choice h{127, 1, "1", "packetization-mode=1;profile-level-id=42e01f", "42e01f"};
  std::string answer =
      "v=0\r\ns=-\r\nt=0 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n"
      "a=sctp-port:5000\r\na=setup:active\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 127\r\na=mid:1\r\na=rtpmap:127 H264/90000\r\n"
      "a=fmtp:127 packetization-mode=1\r\na=sendonly\r\n";
  std::string out = rtc::sdp::patchAnswer(answer, h);
  EXPECT_NE(out.find("a=sctp-port:5000\r\na=max-message-size:262144\r\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("a=fmtp:127 packetization-mode=1;profile-level-id=42e01f\r\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("a=fmtp:127 packetization-mode=1\r\n"), std::string::npos);

  // Without an fmtp line one is added after the rtpmap; an existing size is kept.
  std::string answer2 =
      "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=max-message-size:1000\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 127\r\na=rtpmap:127 H264/90000\r\na=sendonly\r\n";
  out = rtc::sdp::patchAnswer(answer2, h);
  EXPECT_NE(out.find("a=rtpmap:127 H264/90000\r\na=fmtp:127 packetization-mode=1;"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("a=max-message-size:1000\r\n"), std::string::npos);
  EXPECT_EQ(out.find("262144"), std::string::npos);

  // No video choice: the video section stays as it is.
  EXPECT_EQ(rtc::sdp::patchAnswer(answer, std::nullopt).find("profile-level-id"),
            std::string::npos);
}

TEST(SdpFields, MidUfragBundle) {
  std::string o = offerWith("m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\n");
  EXPECT_EQ(rtc::sdp::mediaMid(o, 0), "0");
  EXPECT_EQ(rtc::sdp::mediaMid(o, 1), "1");
  EXPECT_EQ(rtc::sdp::mediaMid(o, 2), "");
  EXPECT_EQ(rtc::sdp::iceUfrag(o), "abcd");
  EXPECT_TRUE(rtc::sdp::bundled(o));
  EXPECT_FALSE(rtc::sdp::bundled("v=0\r\nm=application 9 X y\r\n"));
}

}  // namespace

namespace {

// What the viewer's description says it accepts in one data-channel message.
TEST(SdpMessageSize, PeerLimitFromTheDataChannelSection) {
  const std::string app = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n";
  const std::string video = "m=video 9 UDP/TLS/RTP/SAVPF 127\r\na=max-message-size:999\r\n";
  struct Case {
    const char* name;
    std::string sdp;
    std::uint64_t want;
  };
  for (const Case& c : {
           Case{"aiortc", "v=0\r\n" + app + "a=max-message-size:65536\r\n", 65536},
           Case{"larger", "v=0\r\n" + app + "a=max-message-size:262144\r\n" + video, 262144},
           Case{"none announced", "v=0\r\n" + app, 65536},
           Case{"zero is no limit", "v=0\r\n" + app + "a=max-message-size:0\r\n", UINT64_MAX},
           Case{"another section's line", "v=0\r\n" + video + app, 65536},
           Case{"garbage", "v=0\r\n" + app + "a=max-message-size:big\r\n", 65536},
           Case{"overflow", "v=0\r\n" + app + "a=max-message-size:99999999999999999999999\r\n",
                UINT64_MAX},
           Case{"no data channel", "v=0\r\n" + video, 0},
       })
    EXPECT_EQ(rtc::sdp::peerMaxMessageSize(c.sdp), c.want) << c.name;
}

}  // namespace
