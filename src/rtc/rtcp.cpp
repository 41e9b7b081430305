#include "rtc/rtcp.h"

#include <bit>
#include <cstdint>

namespace rtc {

std::vector<RtcpPacket> parseRtcp(std::string_view bytes) {
  std::vector<RtcpPacket> out;
  auto u8 = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  std::size_t pos = 0;
  while (bytes.size() - pos >= 4) {
    std::uint8_t b0 = u8(pos);
    if ((b0 >> 6) != 2) break;
    unsigned count = b0 & 0x1f;
    std::uint8_t type = u8(pos + 1);
    std::size_t len = (static_cast<std::size_t>(u8(pos + 2)) << 8 | u8(pos + 3)) * 4 + 4;
    if (len > bytes.size() - pos) break;
    std::string_view pkt = bytes.substr(pos, len);
    pos += len;
    auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(pkt[i]); };

    RtcpPacket p;
    std::size_t blocks = 0;
    switch (type) {
      case 200:  // SR: sender SSRC, 20 bytes of sender info, then blocks
        blocks = 28;
        break;
      case 201:  // RR: sender SSRC, then blocks
        p.kind = RtcpPacket::Kind::ReceiverReport;
        blocks = 8;
        break;
      case 205:  // RTPFB: sender SSRC, media SSRC, then (packet id, bitmask) entries
        if (count == 1 && pkt.size() >= 16) {
          p.kind = RtcpPacket::Kind::Nack;
          for (std::size_t at = 12; at + 4 <= pkt.size(); at += 4) {
            unsigned mask = static_cast<unsigned>(b(at + 2)) << 8 | b(at + 3);
            p.value += 1 + static_cast<unsigned>(std::popcount(mask));
          }
        }
        break;
      case 206:
        if (count == 1) p.kind = RtcpPacket::Kind::PictureLoss;
        if (count == 4) p.kind = RtcpPacket::Kind::FullIntra;
        // REMB: sender SSRC, media SSRC (0), "REMB", SSRC count, 6-bit exponent, 18-bit
        // mantissa, then the SSRCs.
        if (count == 15 && pkt.size() >= 20 && pkt.substr(12, 4) == "REMB") {
          unsigned exp = b(17) >> 2;
          std::uint64_t mantissa = (static_cast<std::uint64_t>(b(17) & 3) << 16) |
                                   (static_cast<std::uint64_t>(b(18)) << 8) | b(19);
          p.kind = RtcpPacket::Kind::ReceiverEstimate;
          // Exponents past 46 overflow 64 bits: such an estimate means "no limit" anyway.
          p.value = exp > 46 ? UINT64_MAX : mantissa << exp;
        }
        break;
      default:
        break;
    }
    if (blocks != 0) {
      // Each report block is 24 bytes; fraction lost is its fifth byte. Blocks that the
      // length does not cover are not there.
      auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(b(at)) << 24 |
               static_cast<std::uint32_t>(b(at + 1)) << 16 |
               static_cast<std::uint32_t>(b(at + 2)) << 8 | b(at + 3);
      };
      for (unsigned i = 0; i < count && blocks + (i + 1) * 24 <= pkt.size(); i++) {
        p.fractionLost.push_back(static_cast<std::uint8_t>(pkt[blocks + i * 24 + 4]));
        const std::uint32_t lsr = u32(blocks + i * 24 + 16);
        if (lsr != 0) p.senderReportTimes.emplace_back(lsr, u32(blocks + i * 24 + 20));
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace rtc
