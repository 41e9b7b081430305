// Any bytes as the viewer's signalling data relayed by the server, as JSON (an ICE server list,
// a "signal" payload with a description or a candidate) and as SDP text (the offer's helpers):
// no crash, and a decoded candidate keeps its fields through the written form.
//
// The payload decoder is private to the session's source file, so this target compiles that
// file itself (the library's copy of it is then not linked in).
#include "session/session.cpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rtc/sdp.h"
#include "video/video_loop.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto j = util::parseJson(text)) {
    (void)session::decodeIceServers(*j);
    auto sig = session::decodeSignal(*j);
    if (sig && sig->candidate) {
      auto again = session::decodeCandidate(session::candidateJson(*sig->candidate));
      if (!again || again->candidate != sig->candidate->candidate ||
          again->sdpMid != sig->candidate->sdpMid ||
          again->sdpMLineIndex != sig->candidate->sdpMLineIndex ||
          again->usernameFragment != sig->candidate->usernameFragment)
        __builtin_trap();
    }
    if (sig && sig->sdp) {
      (void)rtc::sdp::chooseH264(sig->sdp->sdp);
      (void)video::offerWantsH264(sig->sdp->sdp);
    }
  }
  auto choice = rtc::sdp::chooseH264(text);
  (void)rtc::sdp::mediaMid(text, choice ? choice->mline : 1);
  (void)rtc::sdp::iceUfrag(text);
  (void)rtc::sdp::bundled(text);
  (void)video::offerWantsH264(text);
  std::string patched = rtc::sdp::patchAnswer(text, choice);
  (void)rtc::sdp::lines(patched);
  return 0;
}
