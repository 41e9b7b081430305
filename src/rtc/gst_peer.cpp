// The real stack: one GStreamer pipeline with a webrtcbin per peer connection.
//
// webrtcbin emits its signals on its own thread and on streaming threads; the handlers here
// only copy data and post to our callback threads (one per peer connection, one per data
// channel), and promises are only ever waited on by the caller's thread.
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#ifdef ORVANE_HAVE_NICE
#include <nice/agent.h>
#endif

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "rtc/gst_channel.h"
#include "rtc/gst_common.h"
#include "rtc/gst_track.h"
#include "rtc/ice_servers.h"
#include "rtc/rtc.h"
#include "rtc/rtcp.h"
#include "rtc/sdp.h"
#include "rtc/serial.h"
#include "util/log.h"
#include "util/text.h"
#include "util/thread.h"

namespace rtc {
namespace {

constexpr std::chrono::seconds kPromiseTimeout{15};
// How far back (in RTP time) the retransmission store keeps sent packets. A browser that asks
// for a lost packet asks again about every 100 ms (it knows no round trip on a stream it only
// receives) when the packet does not come, and on a path that loses packets both ways a request
// and its answer both get through only part of the time: at 20 % loss each way about one lost
// packet in twenty needs a fourth request, some 300 ms after the first. A packet that is no
// longer kept freezes the picture until the next key frame, which takes seconds on such a path
// (bench/net/lossy.bench.mjs: 0.23-0.53 of the clean frame rate with 300 ms, 0.94-1.0 with a
// second). A path whose queue is late is guarded by the pacer, not by this.
constexpr guint kRetransmitWithinMs = 1000;
// The store's packet limit, so that the time above holds at the highest bit rates as well
// (about 20 Mbit/s of 1,200-byte packets).
constexpr guint kRetransmitPackets = 2048;
constexpr guint64 kSenderReportEveryNs = 200000000;

std::string sdpText(const GstSDPMessage* msg) {
  gchar* t = gst_sdp_message_as_text(msg);
  std::string s = t ? t : "";
  g_free(t);
  return s;
}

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

    // One deadline for every lookup: building the connection runs on the signalling task.
    const auto deadline = std::chrono::steady_clock::now() + cfg.resolveTimeout;
    auto ice = ice::translate(cfg.iceServers, [&](const std::string& host) {
      if (g_hostname_is_ip_address(host.c_str())) return std::optional<std::string>(host);
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) {
        util::log("ice server {}: lookup timed out", host);
        return std::optional<std::string>();
      }
      return ice::boundedResolver(resolveHost, left)(host);
    });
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
          // A sync handler that drops a message owns it: each one holds its source element.
          gst_message_unref(m);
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
      if (track_ && h264_) {
        h = h264_;
        h->playoutDelayId = track_->playoutDelayId();
      }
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

    GstElement* pipe = nullptr;
    GstElement* w = nullptr;
    {
      std::lock_guard lk(mu_);
      if (closed_ || !pipe_ || !webrtc_) return util::fail("peer connection closed");
      pipe = GST_ELEMENT(gst_object_ref(pipe_));
      w = GST_ELEMENT(gst_object_ref(webrtc_));
    }
    auto built = buildH264Track(pipe, w, *h, trackId, streamId);
    gst_object_unref(w);
    gst_object_unref(pipe);
    if (!built) return util::fail(built.error());
    auto track = *built;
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
      // The track holds the pipeline: a session that keeps the track must not keep that.
      track.swap(track_);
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
    // Without a task of its own the stop runs here: slower for the caller, never left undone.
    if (!detached || !util::startDetached(stop)) stop();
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
      if (closed_ || peerEnded_ || s == last_) return;
      last_ = s;
    }
    postState(s);
  }

  void remoteChannel(GstWebRTCDataChannel* ch) {
    std::uint64_t peerMax = 0;
    {
      std::lock_guard lk(mu_);
      if (remoteSdp_) peerMax = sdp::peerMaxMessageSize(*remoteSdp_);
    }
    auto c = std::make_shared<GstChannel>(ch, peerMax);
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
    if (!f) return;
    std::string_view kind = GST_OBJECT_NAME(f);
    if (kind == "dtlsdec" && hasProperty(G_OBJECT(e), "connection-state")) {
      watchDtls(e);
      return;
    }
    if (kind == "rtprtxsend" && hasProperty(G_OBJECT(e), "max-size-time")) {
      // A packet whose picture is older than this is not sent again.
      g_object_set(e, "max-size-time", kRetransmitWithinMs, nullptr);
      if (hasProperty(G_OBJECT(e), "max-size-packets"))
        g_object_set(e, "max-size-packets", kRetransmitPackets, nullptr);
      if (GstPad* src = gst_element_get_static_pad(e, "src")) {
        gst_pad_add_probe(
            src,
            static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                         GST_PAD_PROBE_TYPE_BUFFER_LIST),
            +[](GstPad*, GstPadProbeInfo* info, gpointer d) -> GstPadProbeReturn {
              auto* weak = static_cast<std::weak_ptr<GstPeer>*>(d);
              auto p = weak->lock();
              return p && !p->admit(info) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
            },
            new std::weak_ptr<GstPeer>(shared_from_this()),
            +[](gpointer d) { delete static_cast<std::weak_ptr<GstPeer>*>(d); });
        gst_object_unref(src);
      }
      return;
    }
    if (kind != "rtpsession") return;
    GObject* session = nullptr;
    g_object_get(e, "internal-session", &session, nullptr);
    if (!session) return;
    // Sender reports a few times a second: the round trips the viewer's reports give back on
    // them show a queue on the path while it builds, not a second or more later.
    if (hasProperty(session, "rtcp-min-interval"))
      g_object_set(session, "rtcp-min-interval", kSenderReportEveryNs, nullptr);
    gulong h = connectWeak(session, "on-receiving-rtcp",
                           G_CALLBACK(+[](GObject*, GstBuffer* buf, gpointer d) {
                             if (auto p = fromBox<GstPeer>(d)) p->rtcp(buf);
                           }),
                           shared_from_this());
    std::lock_guard lk(mu_);
    sessions_.emplace_back(session, h);
  }

  // The ICE agent here runs no consent checks, and webrtcbin keeps its connection state at
  // "connected" when the peer closes: its close shows as the DTLS transport closing (the
  // peer's close_notify) or failing. After a connected transport that is the connection's
  // end, reported as closed or failed.
  void watchDtls(GstElement* dec) {
    gulong h = connectWeak(dec, "notify::connection-state",
                           G_CALLBACK(+[](GObject* obj, GParamSpec*, gpointer d) {
                             if (auto p = fromBox<GstPeer>(d)) p->dtlsChanged(obj);
                           }),
                           shared_from_this());
    std::lock_guard lk(mu_);
    sessions_.emplace_back(G_OBJECT(gst_object_ref(dec)), h);
  }

  void dtlsChanged(GObject* dec) {
    GValue v = G_VALUE_INIT;
    g_value_init(&v, G_PARAM_SPEC_VALUE_TYPE(g_object_class_find_property(G_OBJECT_GET_CLASS(dec),
                                                                          "connection-state")));
    g_object_get_property(dec, "connection-state", &v);
    std::string nick;
    if (G_VALUE_HOLDS_ENUM(&v)) {
      auto* cls = static_cast<GEnumClass*>(g_type_class_ref(G_VALUE_TYPE(&v)));
      if (GEnumValue* ev = g_enum_get_value(cls, g_value_get_enum(&v))) nick = ev->value_nick;
      g_type_class_unref(cls);
    }
    g_value_unset(&v);
    PeerState s;
    {
      std::lock_guard lk(mu_);
      if (closed_ || peerEnded_) return;
      if (nick == "connected") dtlsUp_ = true;
      if (!dtlsUp_ || (nick != "closed" && nick != "failed")) return;
      s = nick == "closed" ? PeerState::Closed : PeerState::Failed;
      peerEnded_ = true;
      if (s == last_) return;
      last_ = s;
    }
    util::log("peer connection: the peer's DTLS transport {}", nick);
    postState(s);
  }

  // A packet leaving the retransmission store: the media was paced before it got there;
  // retransmissions (their own SSRC) go only while the pacer is not late. Lists are media.
  bool admit(GstPadProbeInfo* info) {
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) return true;
    std::shared_ptr<GstTrack> t;
    {
      std::lock_guard lk(mu_);
      t = track_;
    }
    if (!t) return true;
    GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
    guint8 head[12];
    if (!buf || gst_buffer_extract(buf, 0, head, sizeof head) != sizeof head) return true;
    const std::uint32_t ssrc = static_cast<std::uint32_t>(head[8]) << 24 |
                               static_cast<std::uint32_t>(head[9]) << 16 |
                               static_cast<std::uint32_t>(head[10]) << 8 | head[11];
    return t->admit(ssrc, gst_buffer_get_size(buf));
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
    // The RTP session stamps its sender reports with the wall clock as NTP time (seconds since
    // 1900): the round trip is now less the report's time less the receiver's delay.
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    const std::uint64_t ntp =
        ((static_cast<std::uint64_t>(sinceEpoch / 1000000) + 2208988800ull) << 16) |
        (static_cast<std::uint64_t>(sinceEpoch % 1000000) << 16) / 1000000;
    const auto mid = static_cast<std::uint32_t>(ntp);
    for (auto& p : pkts) {
      for (const auto& [lsr, dlsr] : p.senderReportTimes) {
        const std::uint32_t rtt = mid - lsr - dlsr;
        if (rtt > 10u * 65536u) continue;  // over 10 s: not one of our reports' clock
        const auto us = static_cast<std::int64_t>(rtt) * 1000000 / 65536;
        if (p.roundTripUs < 0 || us < p.roundTripUs) {
          p.roundTripUs = us;
          p.reportAgeUs = static_cast<std::int64_t>(mid - lsr) * 1000000 / 65536;
        }
      }
    }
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
  bool dtlsUp_ = false;     // a DTLS transport was connected
  bool peerEnded_ = false;  // then closed or failed: the connection's end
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
