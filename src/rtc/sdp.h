// SDP text helpers for answering a viewer's offer: which H.264 payload type to send with, and
// the fixes our answers need (the offer's H.264 format parameters, a larger message size).
// Pure text processing; the GStreamer stack and the loopback pair both use them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rtc::sdp {

// The data-channel message size our answers announce. webrtcbin takes its own send limit from
// this value (not from the offer), and download chunks need more than 64 KiB; what arrives whole
// is less (kMaxIncomingMessage in rtc.h).
inline constexpr std::uint32_t kMaxMessageSize = 262144;

// The header extension by which a sender asks the receiver for a playout delay.
inline constexpr std::string_view kPlayoutDelayUri =
    "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// The largest data-channel message the sender of `sdp` accepts: the data-channel section's
// a=max-message-size, 65,536 without one (also for the older a=sctpmap form), and no limit
// (UINT64_MAX) for 0; 0 when the description has no data-channel section.
std::uint64_t peerMaxMessageSize(std::string_view sdp);

// Splits SDP text into lines without their CR/LF.
std::vector<std::string_view> lines(std::string_view sdp);

// The H.264 format that the answer sends, chosen from the offer's first video section.
struct H264Choice {
  int payloadType = 0;
  int mline = 0;               // index of the video m-line
  std::string mid;             // its a=mid value (may be empty)
  std::string fmtp;            // the offer's format parameters for that payload type
  std::string profileLevelId;  // lower-case, empty when the offer gave none
  // The section's a=extmap id for the playout-delay header extension (1-14, the one-byte
  // form), 0 when the offer has none or only one that needs the two-byte form.
  int playoutDelayId = 0;
  // The offer asks for the receiver's bit-rate estimate (a=rtcp-fb goog-remb) for that payload
  // type: the answer then asks for it too.
  bool remb = false;
};

// H.264 with packetization-mode=1: constrained baseline (42e0xx) first, then baseline
// (4200xx, or no profile-level-id at all); nullopt when the offer has no such format.
std::optional<H264Choice> chooseH264(std::string_view offer);

// The value of a=mid in m-section `mline` (empty when missing or no such section).
std::string mediaMid(std::string_view sdp, int mline);
// The first a=ice-ufrag value (session or media level).
std::string iceUfrag(std::string_view sdp);
// True when the session has "a=group:BUNDLE".
bool bundled(std::string_view sdp);

// Makes an answer usable for our peers: the chosen video section's a=fmtp for the payload type
// becomes the offer's, it asks for the receiver's estimate when the offer does, and the
// data-channel section announces a=max-message-size. Line endings
// of the answer are kept (CRLF).
std::string patchAnswer(std::string_view answer, const std::optional<H264Choice>& h264,
                        std::uint32_t maxMessageSize = kMaxMessageSize);

}  // namespace rtc::sdp
