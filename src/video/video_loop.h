// The H.264 side of a session: whether the viewer's offer takes H.264, the track with its RTCP
// reader (loss-driven bit rate, key-frame requests), and the video loop that encodes the
// capture loop's frames and writes them to the track.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "rtc/rtc.h"
#include "video/capture.h"
#include "video/capture_loop.h"
#include "video/context.h"

namespace video {

// True when the offer has a video section and names H.264 (in any case).
bool offerWantsH264(std::string_view sdp);

// Adds the "screen" H.264 track (stream "orvane") to pc, stores it in the session with the
// bit rate of its quality tier and 30 frames per second, and starts readRTCP. False (and
// logged) when the track cannot be made or added.
bool attachVideo(rtc::PeerConnection& pc, const SessionLink& link);

// Reads the track's RTCP until that fails or the session closes.
void readRTCP(const SessionLink& link, const rtc::VideoTrackPtr& track);
// Applies one batch of RTCP packets to the session's rate and key-frame request: reception
// reports move vBitrate by the loss rule, the viewer's estimate and its retransmission
// requests move the ceiling above it (Settings::path). `now` for tests.
void applyRTCP(const SessionLink& link, const std::vector<rtc::RtcpPacket>& packets);
void applyRTCP(const SessionLink& link, const std::vector<rtc::RtcpPacket>& packets,
               std::chrono::steady_clock::time_point now);

struct videoTiming {
  std::chrono::nanoseconds frameWait = std::chrono::seconds(1);  // channel check without frames
  std::chrono::nanoseconds keepAlive = std::chrono::seconds(1);  // unchanged standard copies
  // How soon a request (refresh, picture loss, quality) is served while no frame comes.
  std::chrono::nanoseconds requestCheck = std::chrono::milliseconds(20);
};

// Runs until the session closes, the channel is found not open, the encoder cannot be made, a
// software encode fails or a sample cannot be written. The capture loop it starts runs until
// the session closes.
//
// The last captured picture is kept: a still screen gives the fast capturer nothing new, so a
// request for a complete picture or a key frame is served by encoding that picture again at
// once, and a picture after which the screen stays still is followed by one more picture one
// frame interval later (some receivers hand a picture over only once the next one begins).
void videoLoop(const SessionLink& link, const rtc::DataChannelPtr& screen);

struct videoLoopOptions {
  std::shared_ptr<screenSource> screen;  // systemScreen() when none
  videoTiming timing;
  captureTiming capture;
  // When set, receives the capture loop's thread instead of it being detached.
  std::thread* captureThread = nullptr;
};
void videoLoop(const SessionLink& link, const rtc::DataChannelPtr& screen,
               const videoLoopOptions& opt);

}  // namespace video
