#include "rtc/rtcp.h"

#include <gtest/gtest.h>

namespace {

using Kind = rtc::RtcpPacket::Kind;

// One RTCP packet: header with count/fmt and type, then `words` 32-bit words of body.
std::string packet(int count, int type, const std::vector<std::uint8_t>& body) {
  std::string p;
  p += static_cast<char>(0x80 | count);
  p += static_cast<char>(type);
  std::size_t words = body.size() / 4;
  p += static_cast<char>(words >> 8);
  p += static_cast<char>(words & 0xff);
  p.append(body.begin(), body.end());
  return p;
}

std::vector<std::uint8_t> block(std::uint8_t fraction) {
  std::vector<std::uint8_t> b(24, 0);
  b[4] = fraction;
  b[5] = 0x12;  // cumulative lost, must not be taken for the fraction
  return b;
}

std::vector<std::uint8_t> cat(std::vector<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const std::vector<std::uint8_t> ssrc = {0, 0, 0, 1};

// A block's last-sender-report and delay-since fields give the round trip; a block that saw no
// sender report yet (last 0) gives none.
TEST(Rtcp, ReportBlocksCarryTheSenderReportTimes) {
  std::vector<std::uint8_t> seen = block(0), none = block(0);
  for (int i = 0; i < 4; i++) {
    seen[16 + i] = static_cast<std::uint8_t>(0x11 * (i + 1));     // 0x11223344
    seen[20 + i] = static_cast<std::uint8_t>(i == 2 ? 0x80 : 0);  // 0x8000: half a second
  }
  auto got = rtc::parseRtcp(packet(2, 201, cat({ssrc, none, seen})));
  ASSERT_EQ(got.size(), 1u);
  using Times = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  EXPECT_EQ(got[0].senderReportTimes, (Times{{0x11223344u, 0x8000u}}));
  EXPECT_EQ(got[0].fractionLost.size(), 2u);
}

TEST(Rtcp, CompoundPacketKinds) {
  std::string bytes = packet(2, 201, cat({ssrc, block(0), block(64)})) +  // RR, 2 blocks
                      packet(1, 202, cat({ssrc, {1, 0, 0, 0}})) +         // SDES
                      packet(1, 206, cat({ssrc, {0, 0, 0, 9}})) +         // PLI
                      packet(4, 206, cat({ssrc, {0, 0, 0, 9}, {0, 0, 0, 9}, {1, 0, 0, 0}})) +
                      packet(15, 206, cat({ssrc, {0, 0, 0, 0}, {'R', 'E', 'M', 'B'}})) +
                      packet(1, 205, cat({ssrc, {0, 0, 0, 9}, {0, 5, 0, 0}}));  // NACK
  auto got = rtc::parseRtcp(bytes);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].kind, Kind::ReceiverReport);
  EXPECT_EQ(got[0].fractionLost, (std::vector<std::uint8_t>{0, 64}));
  EXPECT_EQ(got[1].kind, Kind::Other);
  EXPECT_EQ(got[2].kind, Kind::PictureLoss);
  EXPECT_EQ(got[3].kind, Kind::FullIntra);
  EXPECT_EQ(got[4].kind, Kind::Other);  // "REMB" without its rate field
  EXPECT_EQ(got[5].kind, Kind::Nack);
  EXPECT_EQ(got[5].value, 1u);
}

TEST(Rtcp, ReceiverEstimateAndNack) {
  const std::vector<std::uint8_t> media = {0, 0, 0, 0}, remb = {'R', 'E', 'M', 'B'};
  struct Case {
    std::string bytes;
    Kind kind;
    std::uint64_t value;
  };
  const Case cases[] = {
      // REMB: one SSRC, exponent 2, mantissa 200,000: 800,000 bit/s.
      {packet(15, 206, cat({ssrc, media, remb, {1, 2 << 2 | 0x3, 0x0d, 0x40}, {0, 0, 0, 9}})),
       Kind::ReceiverEstimate, 800000},
      // The largest mantissa with exponent 0, and an exponent that would overflow.
      {packet(15, 206, cat({ssrc, media, remb, {0, 0x03, 0xff, 0xff}})), Kind::ReceiverEstimate,
       262143},
      {packet(15, 206, cat({ssrc, media, remb, {0, 0xff, 0xff, 0xff}})), Kind::ReceiverEstimate,
       UINT64_MAX},
      // Another application-layer message is not an estimate.
      {packet(15, 206, cat({ssrc, media, {'X', 'Y', 'Z', 'W'}, {1, 0x08, 0, 1}})), Kind::Other, 0},
      // NACK: two entries, one with 3 more packets in its bitmask.
      {packet(1, 205, cat({ssrc, {0, 0, 0, 9}, {0, 5, 0, 0}, {0, 40, 0x80, 0x03}})), Kind::Nack, 5},
      // Without an entry it asks for nothing; another transport feedback is Other.
      {packet(1, 205, cat({ssrc, {0, 0, 0, 9}})), Kind::Other, 0},
      {packet(15, 205, cat({ssrc, {0, 0, 0, 9}, {0, 1, 0, 2}})), Kind::Other, 0},
  };
  for (const Case& c : cases) {
    auto got = rtc::parseRtcp(c.bytes);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, c.kind) << static_cast<int>(c.value);
    EXPECT_EQ(got[0].value, c.value);
  }
}

TEST(Rtcp, SenderReportBlocksAndEmptyReceiverReport) {
  std::vector<std::uint8_t> info(20, 0xee);
  auto got = rtc::parseRtcp(packet(1, 200, cat({ssrc, info, block(21)})) + packet(0, 201, ssrc));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, Kind::Other);
  EXPECT_EQ(got[0].fractionLost, (std::vector<std::uint8_t>{21}));
  EXPECT_EQ(got[1].kind, Kind::ReceiverReport);
  EXPECT_TRUE(got[1].fractionLost.empty());
}

TEST(Rtcp, MalformedInputStopsSafely) {
  std::string rr = packet(1, 201, cat({ssrc, block(7)}));
  // A count larger than the blocks present: only what the length covers.
  std::string lying = packet(3, 201, cat({ssrc, block(5)}));
  auto got = rtc::parseRtcp(lying);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].fractionLost, (std::vector<std::uint8_t>{5}));

  // Length beyond the buffer, wrong version, a short tail: earlier packets survive.
  std::string truncated = rr + rr.substr(0, rr.size() - 4);
  EXPECT_EQ(rtc::parseRtcp(truncated).size(), 1u);
  std::string badVersion = rr;
  badVersion[0] = static_cast<char>(0x41);
  EXPECT_TRUE(rtc::parseRtcp(badVersion).empty());
  EXPECT_EQ(rtc::parseRtcp(rr + "\x80\xc9").size(), 1u);
  EXPECT_TRUE(rtc::parseRtcp("").empty());
}

}  // namespace
