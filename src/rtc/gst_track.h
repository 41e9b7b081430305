// The H.264 video track of a webrtcbin peer connection: appsrc -> rtph264pay -> pacer -> the
// webrtcbin sink pad of the offer's video m-line, fed one access unit per buffer; and the RTCP
// that the peer connection hands to it for readRTCP.
#pragma once

#include <gst/gst.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/gst_pacer.h"
#include "rtc/rtc.h"
#include "rtc/sdp.h"
#include "rtc/stamps.h"

namespace rtc {

class GstTrack final : public VideoTrack {
 public:
  GstTrack(GstElement* pipe, GstElement* appsrc, std::shared_ptr<PaceControl> pace, std::string id,
           std::string stream);
  ~GstTrack() override;

  std::string id() const override { return id_; }
  std::string streamId() const override { return stream_; }
  std::string mimeType() const override { return "video/H264"; }
  util::Status writeSample(std::string_view annexB, std::chrono::nanoseconds duration) override;
  util::Result<std::vector<RtcpPacket>> readRTCP(const util::Event* cancel) override;

  // RTCP received for this track (from a streaming thread); the oldest batch goes when full.
  void deliver(std::vector<RtcpPacket> pkts);
  // The peer connection closed: writes and reads fail from now on.
  void markClosed();

  void setPathRate(std::int64_t bitsPerSecond) override;
  std::chrono::nanoseconds sendBacklog() const override;
  // Whether an RTP packet of `bytes` from `ssrc` may go out now (a streaming thread): the media
  // was paced already; a retransmission (another SSRC) only while the pacer is not late.
  bool admit(std::uint32_t ssrc, std::size_t bytes);
  std::uint32_t mediaSsrc() const { return mediaSsrc_; }
  void setMediaSsrc(std::uint32_t ssrc) { mediaSsrc_ = ssrc; }

  // The header id with which packets ask for no playout delay, 0 when they do not.
  int playoutDelayId() const { return playoutDelayId_; }
  void setPlayoutDelayId(int id) { playoutDelayId_ = id; }

 private:
  GstElement* pipe_;
  GstElement* src_;
  std::string id_, stream_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<RtcpPacket>> q_;
  bool closed_ = false;
  SampleClock stamps_;
  std::shared_ptr<PaceControl> pace_;
  std::uint32_t mediaSsrc_ = 0;
  int playoutDelayId_ = 0;
};

// Adds the sending elements for the chosen H.264 format to `pipe` and links them to `webrtc`'s
// pad for that m-line, as a send-only transceiver with retransmission. Everything added is
// removed again on failure. Packets ask for no playout delay when the offer has the extension.
util::Result<std::shared_ptr<GstTrack>> buildH264Track(GstElement* pipe, GstElement* webrtc,
                                                       const sdp::H264Choice& h,
                                                       const std::string& trackId,
                                                       const std::string& streamId);

// True when the access unit holds an IDR slice (NAL type 5).
bool isIdr(std::string_view au);

}  // namespace rtc
