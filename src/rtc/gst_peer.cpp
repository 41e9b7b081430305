// The real stack: one GStreamer pipeline with a webrtcbin per peer connection.
//
// webrtcbin emits its signals on its own thread and on streaming threads; the handlers here
// only copy data and post to our callback threads (one per peer connection, one per data
// channel), and promises are only ever waited on by the caller's thread.
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#ifdef ORVANE_HAVE_NICE
#include <nice/agent.h>
#endif

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "rtc/gst_common.h"
#include "rtc/ice_servers.h"
#include "rtc/rtc.h"
#include "rtc/rtcp.h"
#include "rtc/sdp.h"
#include "rtc/serial.h"
#include "util/log.h"
#include "util/text.h"

namespace rtc {
namespace {

constexpr std::chrono::seconds kPromiseTimeout{15};
constexpr std::size_t kRtcpQueue = 256;

// Signal user data: a weak reference that the handler locks for each emission.
template <class T>
gulong connectWeak(gpointer obj, const char* signal, GCallback cb, const std::shared_ptr<T>& t) {
  auto* box = new std::weak_ptr<T>(t);
  return g_signal_connect_data(
      obj, signal, cb, box,
      [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<T>*>(data); },
      GConnectFlags(0));
}

template <class T>
std::shared_ptr<T> fromBox(gpointer data) {
  return static_cast<std::weak_ptr<T>*>(data)->lock();
}

bool hasProperty(gpointer obj, const char* name) {
  return g_object_class_find_property(G_OBJECT_GET_CLASS(obj), name) != nullptr;
}

std::string sdpText(const GstSDPMessage* msg) {
  gchar* t = gst_sdp_message_as_text(msg);
  std::string s = t ? t : "";
  g_free(t);
  return s;
}

// True when the access unit holds an IDR slice (NAL type 5).
bool isIdr(std::string_view au) {
  for (std::size_t i = 0; i + 3 < au.size(); i++) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      if ((static_cast<unsigned char>(au[i + 3]) & 0x1f) == 5) return true;
      i += 2;
    }
  }
  return false;
}

// ---- data channels ----

class GstChannel final : public DataChannel, public std::enable_shared_from_this<GstChannel> {
 public:
  explicit GstChannel(GstWebRTCDataChannel* ch)
      : ch_(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(ch))), exec_(std::make_shared<Serial>(true)) {
    gchar* l = nullptr;
    g_object_get(ch_, "label", &l, nullptr);
    label_ = l ? l : "";
    g_free(l);
  }

  ~GstChannel() override {
    disconnect();
    exec_->stop();
    gst_object_unref(ch_);
  }

  // Connects the channel's signals; the callbacks wait until start().
  void attach() {
    auto self = shared_from_this();
    std::lock_guard lk(mu_);
    handlers_.push_back(connectWeak(ch_, "on-open", G_CALLBACK(+[](GObject*, gpointer d) {
                                      if (auto c = fromBox<GstChannel>(d)) c->sawOpen();
                                    }),
                                    self));
    handlers_.push_back(connectWeak(ch_, "on-close", G_CALLBACK(+[](GObject*, gpointer d) {
                                      if (auto c = fromBox<GstChannel>(d)) c->sawClose();
                                    }),
                                    self));
    handlers_.push_back(
        connectWeak(ch_, "on-error", G_CALLBACK(+[](GObject*, GError* e, gpointer d) {
                      if (auto c = fromBox<GstChannel>(d))
                        util::log("data channel {}: {}", c->label_, e ? e->message : "error");
                    }),
                    self));
    handlers_.push_back(connectWeak(ch_, "on-message-string",
                                    G_CALLBACK(+[](GObject*, gchar* s, gpointer d) {
                                      if (auto c = fromBox<GstChannel>(d))
                                        c->message(s ? std::string(s) : std::string(), true);
                                    }),
                                    self));
    handlers_.push_back(connectWeak(
        ch_, "on-message-data", G_CALLBACK(+[](GObject*, GBytes* b, gpointer d) {
          auto c = fromBox<GstChannel>(d);
          if (!c) return;
          gsize n = 0;
          const char* p = b ? static_cast<const char*>(g_bytes_get_data(b, &n)) : nullptr;
          c->message(p ? std::string(p, n) : std::string(), false);
        }),
        self));
    // Usually already open when handed over.
    GstWebRTCDataChannelState st;
    g_object_get(ch_, "ready-state", &st, nullptr);
    if (st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) openSeen_ = true;
    if (st == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) closeSeen_ = true;
  }

  // Called once the peer connection's onDataChannel has seen the channel.
  void start() {
    bool o, c;
    {
      std::lock_guard lk(mu_);
      o = openSeen_;
      c = closeSeen_;
    }
    if (o) postOpen();
    if (c) postClose();
    exec_->resume();
  }

  // The peer connection closed: no more signals, the channel counts as closed.
  void shutdown() {
    {
      std::lock_guard lk(mu_);
      forcedClosed_ = true;
      closeSeen_ = true;
    }
    disconnect();
    gst_webrtc_data_channel_close(ch_);
    postClose();
    exec_->resume();
  }

  std::string label() const override { return label_; }

  ChannelState readyState() const override {
    {
      std::lock_guard lk(mu_);
      if (forcedClosed_) return ChannelState::Closed;
    }
    GstWebRTCDataChannelState st;
    g_object_get(ch_, "ready-state", &st, nullptr);
    switch (st) {
      case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN:
        return ChannelState::Open;
      case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING:
        return ChannelState::Closing;
      case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED:
        return ChannelState::Closed;
      default:
        return ChannelState::Connecting;
    }
  }

  std::uint64_t bufferedAmount() const override {
    guint64 n = 0;
    g_object_get(ch_, "buffered-amount", &n, nullptr);
    return n;
  }

  util::Status sendText(std::string_view text) override {
    if (isForcedClosed()) return util::fail("data channel is closed");
    std::string s(text);
    GError* err = nullptr;
    if (!gst_webrtc_data_channel_send_string_full(ch_, s.c_str(), &err)) return failed(err);
    return util::ok();
  }

  util::Status sendBinary(std::string_view bytes) override {
    if (isForcedClosed()) return util::fail("data channel is closed");
    GBytes* b = g_bytes_new(bytes.data(), bytes.size());
    GError* err = nullptr;
    gboolean ok = gst_webrtc_data_channel_send_data_full(ch_, b, &err);
    g_bytes_unref(b);
    if (!ok) return failed(err);
    return util::ok();
  }

  void close() override {
    if (isForcedClosed()) return;
    gst_webrtc_data_channel_close(ch_);
  }

  void onOpen(std::function<void()> fn) override {
    bool post;
    {
      std::lock_guard lk(mu_);
      onOpen_ = std::move(fn);
      post = openSeen_ && !openDelivered_;
    }
    if (post) postOpen();
  }
  void onMessage(std::function<void(std::string, bool)> fn) override {
    std::lock_guard lk(mu_);
    onMessage_ = std::move(fn);
  }
  void onClose(std::function<void()> fn) override {
    bool post;
    {
      std::lock_guard lk(mu_);
      onClose_ = std::move(fn);
      post = closeSeen_ && !closeDelivered_;
    }
    if (post) postClose();
  }

 private:
  static util::Status failed(GError* err) {
    std::string m = err && err->message ? err->message : "send failed";
    if (err) g_error_free(err);
    return util::fail("data channel: " + m);
  }

  bool isForcedClosed() const {
    std::lock_guard lk(mu_);
    return forcedClosed_;
  }

  void disconnect() {
    std::vector<gulong> hs;
    {
      std::lock_guard lk(mu_);
      hs.swap(handlers_);
    }
    for (auto h : hs) g_signal_handler_disconnect(ch_, h);
  }

  void sawOpen() {
    {
      std::lock_guard lk(mu_);
      openSeen_ = true;
    }
    postOpen();
  }
  void sawClose() {
    {
      std::lock_guard lk(mu_);
      closeSeen_ = true;
    }
    postClose();
  }

  // Open and close are each delivered once, to whatever callback is registered by then.
  void postOpen() {
    exec_->post([w = weak_from_this()] {
      auto c = w.lock();
      if (!c) return;
      std::function<void()> fn;
      {
        std::lock_guard lk(c->mu_);
        if (c->openDelivered_ || !c->onOpen_) return;
        c->openDelivered_ = true;
        fn = c->onOpen_;
      }
      fn();
    });
  }
  void postClose() {
    exec_->post([w = weak_from_this()] {
      auto c = w.lock();
      if (!c) return;
      std::function<void()> fn;
      {
        std::lock_guard lk(c->mu_);
        if (c->closeDelivered_ || !c->onClose_) return;
        c->closeDelivered_ = true;
        fn = c->onClose_;
      }
      fn();
    });
  }

  void message(std::string data, bool text) {
    exec_->post([w = weak_from_this(), data = std::move(data), text]() mutable {
      auto c = w.lock();
      if (!c) return;
      std::function<void(std::string, bool)> fn;
      {
        std::lock_guard lk(c->mu_);
        fn = c->onMessage_;
      }
      if (fn) fn(std::move(data), text);
    });
  }

  GstWebRTCDataChannel* ch_;
  std::string label_;
  std::shared_ptr<Serial> exec_;
  mutable std::mutex mu_;
  std::vector<gulong> handlers_;
  std::function<void()> onOpen_, onClose_;
  std::function<void(std::string, bool)> onMessage_;
  bool openSeen_ = false, closeSeen_ = false, openDelivered_ = false, closeDelivered_ = false;
  bool forcedClosed_ = false;
};

// ---- video track ----

class GstTrack final : public VideoTrack {
 public:
  GstTrack(GstElement* pipe, GstElement* appsrc, std::string id, std::string stream)
      : pipe_(GST_ELEMENT(gst_object_ref(pipe))),
        src_(GST_ELEMENT(gst_object_ref(appsrc))),
        id_(std::move(id)),
        stream_(std::move(stream)) {}
  ~GstTrack() override {
    gst_object_unref(src_);
    gst_object_unref(pipe_);
  }

  std::string id() const override { return id_; }
  std::string streamId() const override { return stream_; }
  std::string mimeType() const override { return "video/H264"; }

  util::Status writeSample(std::string_view annexB, std::chrono::nanoseconds duration) override {
    GstClockTime pts;
    {
      std::lock_guard lk(mu_);
      if (closed_) return util::fail("peer connection closed");
      GstClockTime now = gst_element_get_current_running_time(pipe_);
      if (!GST_CLOCK_TIME_IS_VALID(now)) now = 0;
      // Time stamps must not go backwards even if the clock is coarse.
      if (havePts_ && now <= lastPts_) now = lastPts_ + 1;
      lastPts_ = now;
      havePts_ = true;
      pts = now;
    }
    GstBuffer* buf = gst_buffer_new_memdup(annexB.data(), annexB.size());
    GST_BUFFER_PTS(buf) = pts;
    GST_BUFFER_DTS(buf) = pts;
    GST_BUFFER_DURATION(buf) = static_cast<GstClockTime>(duration.count());
    if (!isIdr(annexB)) GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
    GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(src_), buf);
    if (r != GST_FLOW_OK) return util::fail(std::string("write sample: ") + gst_flow_get_name(r));
    return util::ok();
  }

  util::Result<std::vector<RtcpPacket>> readRTCP(const util::Event* cancel) override {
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

  void deliver(std::vector<RtcpPacket> pkts) {
    std::lock_guard lk(mu_);
    if (closed_) return;
    if (q_.size() >= kRtcpQueue) q_.pop_front();
    q_.push_back(std::move(pkts));
    cv_.notify_all();
  }

  void markClosed() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  GstElement* pipe_;
  GstElement* src_;
  std::string id_, stream_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<RtcpPacket>> q_;
  bool closed_ = false;
  bool havePts_ = false;
  GstClockTime lastPts_ = 0;
};

// ---- peer connection ----

struct PromiseWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

class GstPeer final : public PeerConnection, public std::enable_shared_from_this<GstPeer> {
 public:
  GstPeer() : exec_(std::make_shared<Serial>()) {}
  ~GstPeer() override {
    // The last reference may go on one of webrtcbin's own threads, which cannot stop its
    // pipeline: tear down on a thread of our own then.
    teardown(true);
    exec_->stop();
  }

  util::Status init(const Configuration& cfg) {
    pipe_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipe_ || !webrtc_) {
      if (webrtc_) gst_object_unref(webrtc_);
      webrtc_ = nullptr;
      return util::fail("webrtcbin is not available");
    }
    gst_bin_add(GST_BIN(pipe_), webrtc_);
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    g_object_set(webrtc_, "ice-transport-policy",
                 cfg.policy == TransportPolicy::Relay ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY
                                                      : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL,
                 nullptr);

    auto ice = ice::translate(cfg.iceServers, resolveHost);
    if (!ice.stunServer.empty())
      g_object_set(webrtc_, "stun-server", ice.stunServer.c_str(), nullptr);
    for (const auto& t : ice.turnServers) {
      gboolean ok = FALSE;
      g_signal_emit_by_name(webrtc_, "add-turn-server", t.c_str(), &ok);
      if (!ok) util::log("turn server {} refused", ice::redact(t));
    }
    restrictLocalAddresses();

    auto self = shared_from_this();
    handlers_.push_back(connectWeak(webrtc_, "on-ice-candidate",
                                    G_CALLBACK(+[](GstElement*, guint mline, gchar* c, gpointer d) {
                                      if (auto p = fromBox<GstPeer>(d))
                                        p->localCandidate(mline, c ? c : "");
                                    }),
                                    self));
    handlers_.push_back(connectWeak(webrtc_, "notify::connection-state",
                                    G_CALLBACK(+[](GstElement*, GParamSpec*, gpointer d) {
                                      if (auto p = fromBox<GstPeer>(d)) p->stateChanged();
                                    }),
                                    self));
    handlers_.push_back(connectWeak(webrtc_, "on-data-channel",
                                    G_CALLBACK(+[](GstElement*, GObject* ch, gpointer d) {
                                      if (auto p = fromBox<GstPeer>(d))
                                        p->remoteChannel(GST_WEBRTC_DATA_CHANNEL(ch));
                                    }),
                                    self));
    binHandler_ = connectWeak(pipe_, "deep-element-added",
                              G_CALLBACK(+[](GstBin*, GstBin*, GstElement* e, gpointer d) {
                                if (auto p = fromBox<GstPeer>(d)) p->elementAdded(e);
                              }),
                              self);

    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipe_));
    gst_bus_set_sync_handler(
        bus,
        [](GstBus*, GstMessage* m, gpointer) -> GstBusSyncReply {
          if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR ||
              GST_MESSAGE_TYPE(m) == GST_MESSAGE_WARNING) {
            GError* e = nullptr;
            gchar* dbg = nullptr;
            if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR)
              gst_message_parse_error(m, &e, &dbg);
            else
              gst_message_parse_warning(m, &e, &dbg);
            util::log("webrtc pipeline: {}", e ? e->message : "?");
            if (e) g_error_free(e);
            g_free(dbg);
          }
          return GST_BUS_DROP;
        },
        nullptr, nullptr);
    gst_object_unref(bus);

    if (gst_element_set_state(pipe_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
      return util::fail("webrtcbin: cannot start the pipeline");
    return util::ok();
  }

  void onLocalCandidate(std::function<void(const IceCandidate&)> fn) override {
    std::lock_guard lk(mu_);
    onCandidate_ = std::move(fn);
  }
  void onStateChange(std::function<void(PeerState)> fn) override {
    std::lock_guard lk(mu_);
    onState_ = std::move(fn);
  }
  void onDataChannel(std::function<void(DataChannelPtr)> fn) override {
    std::lock_guard lk(mu_);
    onChannel_ = std::move(fn);
  }

  util::Status setRemoteDescription(const SessionDescription& d) override {
    auto desc = makeDescription(d);
    if (!desc) return util::fail(desc.error());
    auto r = callPromise("set-remote-description", *desc);
    gst_webrtc_session_description_free(*desc);
    if (!r) return util::fail(r.error());
    if (*r) gst_structure_free(*r);
    std::lock_guard lk(mu_);
    remoteSdp_ = d.sdp;
    bundled_ = sdp::bundled(d.sdp);
    h264_ = sdp::chooseH264(d.sdp);
    return util::ok();
  }

  util::Status addRemoteCandidate(const IceCandidate& c) override {
    GstElement* w = webrtcRef();
    if (!w) return util::fail("peer connection closed");
    guint mline = 0;
    {
      std::lock_guard lk(mu_);
      // Under max-bundle everything runs on the first m-line; other indexes are dropped.
      if (!bundled_ && c.sdpMLineIndex) mline = *c.sdpMLineIndex;
    }
    g_signal_emit_by_name(w, "add-ice-candidate", mline, c.candidate.c_str());
    gst_object_unref(w);
    return util::ok();
  }

  util::Result<SessionDescription> createAnswer() override {
    auto r = callPromise("create-answer", nullptr);
    if (!r) return util::fail(r.error());
    GstWebRTCSessionDescription* answer = nullptr;
    if (*r) gst_structure_get(*r, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    if (*r) gst_structure_free(*r);
    if (!answer) return util::fail("create answer: no answer");
    std::string text = sdpText(answer->sdp);
    gst_webrtc_session_description_free(answer);
    std::optional<sdp::H264Choice> h;
    {
      std::lock_guard lk(mu_);
      if (track_) h = h264_;
    }
    return SessionDescription{"answer", sdp::patchAnswer(text, h)};
  }

  util::Status setLocalDescription(const SessionDescription& d) override {
    auto desc = makeDescription(d);
    if (!desc) return util::fail(desc.error());
    // Gathering starts inside set-local-description: candidates may come before it returns.
    std::string previous;
    {
      std::lock_guard lk(mu_);
      previous = localUfrag_;
      localUfrag_ = sdp::iceUfrag(d.sdp);
    }
    auto r = callPromise("set-local-description", *desc);
    gst_webrtc_session_description_free(*desc);
    if (!r) {
      std::lock_guard lk(mu_);
      localUfrag_ = previous;
      return util::fail(r.error());
    }
    if (*r) gst_structure_free(*r);
    return util::ok();
  }

  std::optional<SessionDescription> localDescription() const override {
    GstElement* w = webrtcRef();
    if (!w) return std::nullopt;
    GstWebRTCSessionDescription* desc = nullptr;
    g_object_get(w, "local-description", &desc, nullptr);
    gst_object_unref(w);
    if (!desc) return std::nullopt;
    SessionDescription out{gst_webrtc_sdp_type_to_string(desc->type), sdpText(desc->sdp)};
    gst_webrtc_session_description_free(desc);
    return out;
  }

  util::Result<VideoTrackPtr> addH264Track(const std::string& trackId,
                                           const std::string& streamId) override {
    std::optional<sdp::H264Choice> h;
    {
      std::lock_guard lk(mu_);
      if (closed_) return util::fail("peer connection closed");
      if (!remoteSdp_) return util::fail("no remote description");
      if (track_) return util::fail("a video track was already added");
      h = h264_;
    }
    if (!h) return util::fail("the offer has no usable H.264 video");

    std::random_device rd;
    guint ssrc = rd() | 1u;
    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    GstElement* pay = gst_element_factory_make("rtph264pay", nullptr);
    if (!src || !pay) {
      if (src) gst_object_unref(src);
      if (pay) gst_object_unref(pay);
      return util::fail("rtph264pay is not available");
    }
    GstCaps* caps = gst_caps_from_string(
        "video/x-h264,stream-format=byte-stream,alignment=au,profile=constrained-baseline");
    g_object_set(src, "caps", caps, "format", GST_FORMAT_TIME, "is-live", TRUE, nullptr);
    gst_caps_unref(caps);
    g_object_set(pay, "pt", static_cast<guint>(h->payloadType), "config-interval", -1, "mtu", 1200u,
                 "ssrc", ssrc, nullptr);
    gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");

    GstElement* w = webrtcRef();
    if (!w) {
      gst_object_unref(src);
      gst_object_unref(pay);
      return util::fail("peer connection closed");
    }
    gst_bin_add_many(GST_BIN(pipe_), src, pay, nullptr);
    std::string padName = "sink_" + std::to_string(h->mline);
    GstPad* sink = gst_element_request_pad_simple(w, padName.c_str());
    gst_object_unref(w);
    auto undo = [&](const char* why) {
      if (sink) {
        if (GstElement* w2 = webrtcRef()) {
          gst_element_release_request_pad(w2, sink);
          gst_object_unref(w2);
        }
        gst_object_unref(sink);
      }
      gst_element_set_state(src, GST_STATE_NULL);
      gst_element_set_state(pay, GST_STATE_NULL);
      gst_bin_remove_many(GST_BIN(pipe_), src, pay, nullptr);
      return util::fail(why);
    };
    if (!sink) return undo("cannot request the video pad");
    if (!gst_element_link(src, pay)) return undo("cannot link the payloader");
    GstPad* paySrc = gst_element_get_static_pad(pay, "src");
    GstPadLinkReturn lr = gst_pad_link(paySrc, sink);
    gst_object_unref(paySrc);
    if (lr != GST_PAD_LINK_OK) return undo("cannot link the video pad");

    if (hasProperty(sink, "msid")) g_object_set(sink, "msid", streamId.c_str(), nullptr);
    GstWebRTCRTPTransceiver* tr = nullptr;
    g_object_get(sink, "transceiver", &tr, nullptr);
    if (tr) {
      std::string prefs =
          "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=" +
          std::to_string(h->payloadType) + ",packetization-mode=(string)1,ssrc=(uint)" +
          std::to_string(ssrc);
      GstCaps* pc = gst_caps_from_string(prefs.c_str());
      g_object_set(tr, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "do-nack", TRUE,
                   "codec-preferences", pc, nullptr);
      gst_caps_unref(pc);
      gst_object_unref(tr);
    }
    gst_object_unref(sink);
    gst_element_sync_state_with_parent(pay);
    gst_element_sync_state_with_parent(src);

    auto track = std::make_shared<GstTrack>(pipe_, src, trackId, streamId);
    std::lock_guard lk(mu_);
    if (closed_) {
      track->markClosed();
      return util::fail("peer connection closed");
    }
    track_ = track;
    return VideoTrackPtr(track);
  }

  void close() override { teardown(false); }

 private:
  void teardown(bool detached) {
    if (closing_.exchange(true)) return;
    std::vector<std::shared_ptr<GstChannel>> chans;
    std::shared_ptr<GstTrack> track;
    std::vector<gulong> hs;
    GstElement* pipe;
    GstElement* webrtc;
    std::vector<std::pair<GObject*, gulong>> sessions;
    bool sendClosed;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      chans.swap(channels_);
      track = track_;
      hs.swap(handlers_);
      sessions.swap(sessions_);
      pipe = pipe_;
      webrtc = webrtc_;
      pipe_ = nullptr;
      webrtc_ = nullptr;
      sendClosed = last_ != PeerState::Closed;
      last_ = PeerState::Closed;
    }
    closedEv_.raise();
    if (track) track->markClosed();
    if (webrtc)
      for (auto h : hs) g_signal_handler_disconnect(webrtc, h);
    for (auto& [obj, h] : sessions) {
      g_signal_handler_disconnect(obj, h);
      g_object_unref(obj);
    }
    if (pipe && binHandler_) g_signal_handler_disconnect(pipe, binHandler_);
    auto stop = [pipe, live = std::move(chans)] {
      // Close the channels while the transport still runs, so that the peer sees them close
      // instead of waiting for its consent checks to time out; give the resets a moment to go.
      for (auto& c : live) c->shutdown();
      if (pipe && !live.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (pipe) gst_element_set_state(pipe, GST_STATE_NULL);
      if (pipe) gst_object_unref(pipe);
    };
    if (detached)
      std::thread(std::move(stop)).detach();
    else
      stop();
    if (sendClosed) postState(PeerState::Closed);
  }

  static std::optional<std::string> resolveHost(const std::string& host) {
    if (g_hostname_is_ip_address(host.c_str())) return host;
    GResolver* res = g_resolver_get_default();
    GError* err = nullptr;
    GList* addrs = g_resolver_lookup_by_name(res, host.c_str(), nullptr, &err);
    g_object_unref(res);
    if (!addrs) {
      if (err) {
        util::log("ice server {}: {}", host, err->message);
        g_error_free(err);
      }
      return std::nullopt;
    }
    std::optional<std::string> out;
    for (GList* l = addrs; l; l = l->next) {
      auto* a = G_INET_ADDRESS(l->data);
      gchar* s = g_inet_address_to_string(a);
      bool v4 = g_inet_address_get_family(a) == G_SOCKET_FAMILY_IPV4;
      if (!out || (v4 && out->find(':') != std::string::npos)) out = s;
      g_free(s);
    }
    g_resolver_free_addresses(addrs);
    return out;
  }

  // ORVANE_RTC_LOCAL_ADDR (comma-separated IP literals) limits the host candidates.
  void restrictLocalAddresses() {
    const char* env = std::getenv("ORVANE_RTC_LOCAL_ADDR");
    if (!env || !*env) return;
#ifdef ORVANE_HAVE_NICE
    GObject* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    if (!ice) return;
    if (hasProperty(ice, "ice-tcp")) g_object_set(ice, "ice-tcp", FALSE, nullptr);
    NiceAgent* agent = nullptr;
    if (hasProperty(ice, "agent")) g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
      std::string list = env;
      std::size_t pos = 0;
      while (pos <= list.size()) {
        auto comma = list.find(',', pos);
        std::string a =
            list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        NiceAddress addr;
        nice_address_init(&addr);
        if (!a.empty() && nice_address_set_from_string(&addr, a.c_str()))
          nice_agent_add_local_address(agent, &addr);
        if (comma == std::string::npos) break;
        pos = comma + 1;
      }
      g_object_unref(agent);
    }
    g_object_unref(ice);
#else
    util::log("ORVANE_RTC_LOCAL_ADDR ignored: built without libnice headers");
#endif
  }

  GstElement* webrtcRef() const {
    std::lock_guard lk(mu_);
    if (closed_ || !webrtc_) return nullptr;
    return GST_ELEMENT(gst_object_ref(webrtc_));
  }

  static util::Result<GstWebRTCSessionDescription*> makeDescription(const SessionDescription& d) {
    GstWebRTCSDPType type;
    if (d.type == "offer")
      type = GST_WEBRTC_SDP_TYPE_OFFER;
    else if (d.type == "answer")
      type = GST_WEBRTC_SDP_TYPE_ANSWER;
    else if (d.type == "pranswer")
      type = GST_WEBRTC_SDP_TYPE_PRANSWER;
    else if (d.type == "rollback")
      type = GST_WEBRTC_SDP_TYPE_ROLLBACK;
    else
      return util::fail("unknown description type " + util::quote(d.type));
    // The GStreamer parser accepts almost any text; a description starts with its version.
    if (d.sdp.rfind("v=0", 0) != 0) return util::fail("invalid SDP");
    GstSDPMessage* msg = nullptr;
    if (gst_sdp_message_new_from_text(d.sdp.c_str(), &msg) != GST_SDP_OK || !msg) {
      if (msg) gst_sdp_message_free(msg);
      return util::fail("invalid SDP");
    }
    return gst_webrtc_session_description_new(type, msg);
  }

  // Emits an action signal taking (arg, promise) and waits for the reply on this thread.
  // Gives the reply structure (owned by the caller, may be null) or the reply's error.
  template <class Arg>
  util::Result<GstStructure*> callPromise(const char* signal, Arg arg) {
    GstElement* w = webrtcRef();
    if (!w) return util::fail("peer connection closed");
    auto wait = std::make_shared<PromiseWait>();
    GstPromise* p = gst_promise_new_with_change_func(
        [](GstPromise*, gpointer d) {
          auto& pw = *static_cast<std::shared_ptr<PromiseWait>*>(d);
          std::lock_guard lk(pw->mu);
          pw->done = true;
          pw->cv.notify_all();
        },
        new std::shared_ptr<PromiseWait>(wait),
        [](gpointer d) { delete static_cast<std::shared_ptr<PromiseWait>*>(d); });
    g_signal_emit_by_name(w, signal, arg, p);
    gst_object_unref(w);
    bool done;
    {
      util::EventHook hook(&closedEv_, [&] {
        std::lock_guard lk(wait->mu);
        wait->cv.notify_all();
      });
      std::unique_lock lk(wait->mu);
      done = wait->cv.wait_for(lk, kPromiseTimeout, [&] {
        return wait->done || closedEv_.raised();
      }) && wait->done;
    }
    if (!done) {
      gst_promise_interrupt(p);
      gst_promise_unref(p);
      return util::fail(closedEv_.raised() ? "peer connection closed"
                                           : std::string(signal) + ": no reply");
    }
    if (gst_promise_wait(p) != GST_PROMISE_RESULT_REPLIED) {
      gst_promise_unref(p);
      return util::fail(std::string(signal) + ": no reply");
    }
    const GstStructure* reply = gst_promise_get_reply(p);
    GstStructure* out = reply ? gst_structure_copy(reply) : nullptr;
    gst_promise_unref(p);
    if (out && gst_structure_has_field_typed(out, "error", G_TYPE_ERROR)) {
      GError* e = nullptr;
      gst_structure_get(out, "error", G_TYPE_ERROR, &e, nullptr);
      std::string m = e && e->message ? e->message : "failed";
      if (e) g_error_free(e);
      gst_structure_free(out);
      return util::fail(m);
    }
    return out;
  }

  void postState(PeerState s) {
    exec_->post([w = weak_from_this(), s] {
      auto p = w.lock();
      if (!p) return;
      std::function<void(PeerState)> fn;
      {
        std::lock_guard lk(p->mu_);
        fn = p->onState_;
      }
      if (fn) fn(s);
    });
  }

  // Callbacks from webrtcbin's threads: copy and post.

  void localCandidate(guint mline, std::string cand) {
    if (cand.empty()) return;  // end of candidates: nothing to announce
    IceCandidate c;
    c.candidate = std::move(cand);
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      if (remoteSdp_) c.sdpMid = sdp::mediaMid(*remoteSdp_, static_cast<int>(mline));
      c.sdpMLineIndex = static_cast<std::uint16_t>(mline);
      if (!localUfrag_.empty()) c.usernameFragment = localUfrag_;
    }
    exec_->post([w = weak_from_this(), c = std::move(c)] {
      auto p = w.lock();
      if (!p) return;
      std::function<void(const IceCandidate&)> fn;
      {
        std::lock_guard lk(p->mu_);
        fn = p->onCandidate_;
      }
      if (fn) fn(c);
    });
  }

  void stateChanged() {
    GstElement* w = webrtcRef();
    if (!w) return;
    GstWebRTCPeerConnectionState st;
    g_object_get(w, "connection-state", &st, nullptr);
    gst_object_unref(w);
    PeerState s = PeerState::New;
    switch (st) {
      case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
        s = PeerState::New;
        break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
        s = PeerState::Connecting;
        break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
        s = PeerState::Connected;
        break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
        s = PeerState::Disconnected;
        break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
        s = PeerState::Failed;
        break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
        s = PeerState::Closed;
        break;
    }
    {
      std::lock_guard lk(mu_);
      if (closed_ || s == last_) return;
      last_ = s;
    }
    postState(s);
  }

  void remoteChannel(GstWebRTCDataChannel* ch) {
    auto c = std::make_shared<GstChannel>(ch);
    c->attach();
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      channels_.push_back(c);
    }
    exec_->post([w = weak_from_this(), c] {
      auto p = w.lock();
      std::function<void(DataChannelPtr)> fn;
      if (p) {
        std::lock_guard lk(p->mu_);
        fn = p->onChannel_;
      }
      if (fn) fn(c);
      c->start();
    });
  }

  void elementAdded(GstElement* e) {
    GstElementFactory* f = gst_element_get_factory(e);
    if (!f || std::string_view(GST_OBJECT_NAME(f)) != "rtpsession") return;
    GObject* session = nullptr;
    g_object_get(e, "internal-session", &session, nullptr);
    if (!session) return;
    gulong h = connectWeak(session, "on-receiving-rtcp",
                           G_CALLBACK(+[](GObject*, GstBuffer* buf, gpointer d) {
                             if (auto p = fromBox<GstPeer>(d)) p->rtcp(buf);
                           }),
                           shared_from_this());
    std::lock_guard lk(mu_);
    sessions_.emplace_back(session, h);
  }

  void rtcp(GstBuffer* buf) {
    std::shared_ptr<GstTrack> t;
    {
      std::lock_guard lk(mu_);
      t = track_;
    }
    if (!t || !buf) return;
    GstMapInfo map;
    if (!gst_buffer_map(buf, &map, GST_MAP_READ)) return;
    auto pkts = parseRtcp(std::string_view(reinterpret_cast<const char*>(map.data), map.size));
    gst_buffer_unmap(buf, &map);
    if (!pkts.empty()) t->deliver(std::move(pkts));
  }

  std::shared_ptr<Serial> exec_;
  mutable std::mutex mu_;
  GstElement* pipe_ = nullptr;
  GstElement* webrtc_ = nullptr;
  std::vector<gulong> handlers_;
  gulong binHandler_ = 0;
  std::vector<std::pair<GObject*, gulong>> sessions_;
  std::function<void(const IceCandidate&)> onCandidate_;
  std::function<void(PeerState)> onState_;
  std::function<void(DataChannelPtr)> onChannel_;
  std::optional<std::string> remoteSdp_;
  std::optional<sdp::H264Choice> h264_;
  bool bundled_ = false;
  std::string localUfrag_;
  // The peer connection holds its channels until it closes: a channel that only registers
  // callbacks (files, tools) has no other owner.
  std::vector<std::shared_ptr<GstChannel>> channels_;
  std::shared_ptr<GstTrack> track_;
  PeerState last_ = PeerState::New;
  bool closed_ = false;
  std::atomic<bool> closing_{false};
  util::Event closedEv_;
};

}  // namespace

util::Result<PeerConnectionPtr> newPeerConnection(const Configuration& cfg) {
  ensureGstreamer();
  auto pc = std::make_shared<GstPeer>();
  if (auto st = pc->init(cfg); !st) {
    pc->close();
    return util::fail(st.error());
  }
  return PeerConnectionPtr(pc);
}

}  // namespace rtc
