#include "rtc/gst_track.h"

#include <gst/app/gstappsrc.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <utility>

#include "rtc/gst_common.h"
#include "rtc/gst_playout_delay.h"

namespace rtc {
namespace {

constexpr std::size_t kRtcpQueue = 256;
// Forward error correction (ulpfec inside red, when the viewer offers both), as a share of
// recovery packets to media packets: none by default. Measured with random loss (bench/net,
// two paired runs at 0/5/10/20 %), 40 % gave 0.92 to 1.21 times the decoded frame rate (once
// 1.9 at 5 %) and a lower p95 latency in 6 of 8 pairs, for 1.8 times the bytes on the wire at
// no loss. The frame rate on a lossy path is set by the bit rate that the loss reports drive
// the encoder down to, which FEC does not change (the viewer reports loss before recovery),
// and the extra bytes are not counted by the rate rule: on a link that loses packets because
// it is full they would add loss.
constexpr guint kFecPercentage = 0;

}  // namespace

bool isIdr(std::string_view au) {
  for (std::size_t i = 0; i + 3 < au.size(); i++) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      if ((static_cast<unsigned char>(au[i + 3]) & 0x1f) == 5) return true;
      i += 2;
    }
  }
  return false;
}

GstTrack::GstTrack(GstElement* pipe, GstElement* appsrc, std::shared_ptr<PaceControl> pace,
                   std::string id, std::string stream)
    : pipe_(GST_ELEMENT(gst_object_ref(pipe))),
      src_(GST_ELEMENT(gst_object_ref(appsrc))),
      id_(std::move(id)),
      stream_(std::move(stream)),
      pace_(std::move(pace)) {}

GstTrack::~GstTrack() { markClosed(); }

util::Status GstTrack::writeSample(std::string_view annexB, std::chrono::nanoseconds duration) {
  GstClockTime pts;
  GstElement* src;
  {
    std::lock_guard lk(mu_);
    if (closed_) return util::fail("peer connection closed");
    src = GST_ELEMENT(gst_object_ref(src_));
    // The first picture starts at the pipeline's running time; every later one advances by its
    // duration (the real time since its predecessor was written), and by one tick of the RTP
    // clock at least, so that no two pictures share an RTP time stamp: a receiver that groups
    // packets by time stamp would take them for one picture.
    GstClockTime start = 0;
    if (!stamps_.started()) {
      start = gst_element_get_current_running_time(pipe_);
      if (!GST_CLOCK_TIME_IS_VALID(start)) start = 0;
    }
    pts = static_cast<GstClockTime>(stamps_.next(static_cast<std::int64_t>(start), duration));
  }
  GstBuffer* buf = gst_buffer_new_memdup(annexB.data(), annexB.size());
  GST_BUFFER_PTS(buf) = pts;
  GST_BUFFER_DTS(buf) = pts;
  GST_BUFFER_DURATION(buf) = static_cast<GstClockTime>(duration.count());
  if (!isIdr(annexB)) GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
  GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(src), buf);
  gst_object_unref(src);
  if (r != GST_FLOW_OK) return util::fail(std::string("write sample: ") + gst_flow_get_name(r));
  return util::ok();
}

void GstTrack::setPathRate(std::int64_t bitsPerSecond) {
  if (pace_) pace_->setRate(bitsPerSecond);
}

std::chrono::nanoseconds GstTrack::sendBacklog() const {
  return pace_ ? pace_->backlog() : std::chrono::nanoseconds(0);
}

bool GstTrack::admit(std::uint32_t ssrc, std::size_t bytes) {
  if (ssrc != mediaSsrc_ && pace_) pace_->retransmitted(bytes);
  return true;
}

util::Result<std::vector<RtcpPacket>> GstTrack::readRTCP(const util::Event* cancel) {
  util::EventHook hook(cancel, [this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !q_.empty() || closed_ || (cancel && cancel->raised()); });
  if (closed_) return util::fail("peer connection closed");
  if (q_.empty()) return util::fail("rtcp read cancelled");
  auto v = std::move(q_.front());
  q_.pop_front();
  return v;
}

void GstTrack::deliver(std::vector<RtcpPacket> pkts) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  if (q_.size() >= kRtcpQueue) q_.pop_front();
  q_.push_back(std::move(pkts));
  cv_.notify_all();
}

void GstTrack::markClosed() {
  GstElement* pipe;
  GstElement* src;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    q_.clear();
    cv_.notify_all();
    // Whoever still holds the track must not hold the pipeline with it.
    pipe = std::exchange(pipe_, nullptr);
    src = std::exchange(src_, nullptr);
  }
  if (src) gst_object_unref(src);
  if (pipe) gst_object_unref(pipe);
}

util::Result<std::shared_ptr<GstTrack>> buildH264Track(GstElement* pipe, GstElement* webrtc,
                                                       const sdp::H264Choice& h,
                                                       const std::string& trackId,
                                                       const std::string& streamId) {
  std::random_device rd;
  guint ssrc = rd() | 1u;
  GstElement* src = gst_element_factory_make("appsrc", nullptr);
  GstElement* pay = gst_element_factory_make("rtph264pay", nullptr);
  std::shared_ptr<PaceControl> pace;
  GstElement* pacer = newPacer(pace);
  if (!src || !pay || !pacer) {
    for (GstElement* e : {src, pay, pacer})
      if (e) gst_object_unref(e);
    return util::fail("rtph264pay is not available");
  }
  GstCaps* caps = gst_caps_from_string(
      "video/x-h264,stream-format=byte-stream,alignment=au,profile=constrained-baseline");
  g_object_set(src, "caps", caps, "format", GST_FORMAT_TIME, "is-live", TRUE, nullptr);
  gst_caps_unref(caps);
  g_object_set(pay, "pt", static_cast<guint>(h.payloadType), "config-interval", -1, "mtu", 1200u,
               "ssrc", ssrc, nullptr);
  gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
  // "No playout delay" on every packet when the viewer offers the extension (webrtcbin leaves
  // it out of its answer: sdp::patchAnswer adds the line).
  bool noDelay = false;
  if (h.playoutDelayId > 0 && hasSignal(pay, "add-extension")) {
    if (GstElement* ext = newPlayoutDelayExtension(static_cast<unsigned>(h.playoutDelayId))) {
      g_signal_emit_by_name(pay, "add-extension", ext);
      gst_object_unref(ext);
      noDelay = true;
    }
  }

  gst_bin_add_many(GST_BIN(pipe), src, pay, pacer, nullptr);
  std::string padName = "sink_" + std::to_string(h.mline);
  GstPad* sink = gst_element_request_pad_simple(webrtc, padName.c_str());
  auto undo = [&](const char* why) {
    if (sink) {
      gst_element_release_request_pad(webrtc, sink);
      gst_object_unref(sink);
    }
    gst_element_set_state(src, GST_STATE_NULL);
    gst_element_set_state(pay, GST_STATE_NULL);
    gst_element_set_state(pacer, GST_STATE_NULL);
    gst_bin_remove_many(GST_BIN(pipe), src, pay, pacer, nullptr);
    return util::fail(why);
  };
  if (!sink) return undo("cannot request the video pad");
  if (!gst_element_link_many(src, pay, pacer, nullptr)) return undo("cannot link the payloader");
  GstPad* paySrc = gst_element_get_static_pad(pacer, "src");
  GstPadLinkReturn lr = gst_pad_link(paySrc, sink);
  gst_object_unref(paySrc);
  if (lr != GST_PAD_LINK_OK) return undo("cannot link the video pad");

  if (hasProperty(sink, "msid")) g_object_set(sink, "msid", streamId.c_str(), nullptr);
  GstWebRTCRTPTransceiver* tr = nullptr;
  g_object_get(sink, "transceiver", &tr, nullptr);
  if (tr) {
    std::string prefs =
        "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=" +
        std::to_string(h.payloadType) + ",packetization-mode=(string)1,ssrc=(uint)" +
        std::to_string(ssrc);
    GstCaps* pc = gst_caps_from_string(prefs.c_str());
    g_object_set(tr, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "do-nack", TRUE,
                 "codec-preferences", pc, nullptr);
    // ORVANE_RTC_FEC (a percentage, 0 for none) sets the share, for measurements.
    guint fec = kFecPercentage;
    if (const char* v = std::getenv("ORVANE_RTC_FEC"); v && *v)
      fec = static_cast<guint>(std::min(100L, std::max(0L, std::strtol(v, nullptr, 10))));
    if (fec > 0 && hasProperty(tr, "fec-type"))
      g_object_set(tr, "fec-type", GST_WEBRTC_FEC_TYPE_ULP_RED, "fec-percentage", fec, nullptr);
    gst_caps_unref(pc);
    gst_object_unref(tr);
  }
  gst_object_unref(sink);
  gst_element_sync_state_with_parent(pacer);
  gst_element_sync_state_with_parent(pay);
  gst_element_sync_state_with_parent(src);
  auto track = std::make_shared<GstTrack>(pipe, src, pace, trackId, streamId);
  if (noDelay) track->setPlayoutDelayId(h.playoutDelayId);
  track->setMediaSsrc(ssrc);
  return track;
}

}  // namespace rtc
