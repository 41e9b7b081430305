// Parsing of received (already decrypted) RTCP compound packets into our RtcpPacket kinds.
#pragma once

#include <string_view>
#include <vector>

#include "rtc/rtc.h"

namespace rtc {

// Receiver reports (kind ReceiverReport) and sender reports (kind Other) list their report
// blocks' fraction lost; PSFB fmt 1 is PictureLoss, fmt 4 FullIntra, fmt 15 with the "REMB"
// identifier ReceiverEstimate (its bit rate); RTPFB fmt 1 is Nack (the packets it asks for:
// each entry one, plus one per bit of its bitmask); everything else is Other.
// Parsing stops at the first malformed packet and returns what came before it.
std::vector<RtcpPacket> parseRtcp(std::string_view bytes);

}  // namespace rtc
