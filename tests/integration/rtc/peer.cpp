#include "peer.h"

#include <gst/sdp/sdp.h>

namespace rtctest {
namespace {

GstStructure* waitPromise(GstPromise* p) {
  gst_promise_wait(p);
  const GstStructure* r = gst_promise_get_reply(p);
  GstStructure* out = r ? gst_structure_copy(r) : nullptr;
  gst_promise_unref(p);
  return out;
}

std::string sdpText(const GstSDPMessage* m) {
  gchar* t = gst_sdp_message_as_text(m);
  std::string s = t;
  g_free(t);
  return s;
}

}  // namespace

ViewerChannel::ViewerChannel(GstWebRTCDataChannel* ch)
    : ch_(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(ch))) {
  g_signal_connect(ch_, "on-open", G_CALLBACK(+[](GObject*, gpointer d) {
                     auto* self = static_cast<ViewerChannel*>(d);
                     std::lock_guard lk(self->mu_);
                     self->open_ = true;
                     self->cv_.notify_all();
                   }),
                   this);
  g_signal_connect(ch_, "on-message-string", G_CALLBACK(+[](GObject*, gchar* s, gpointer d) {
                     auto* self = static_cast<ViewerChannel*>(d);
                     std::lock_guard lk(self->mu_);
                     self->got_.push_back({s ? s : "", true});
                     self->cv_.notify_all();
                   }),
                   this);
  g_signal_connect(ch_, "on-message-data", G_CALLBACK(+[](GObject*, GBytes* b, gpointer d) {
                     auto* self = static_cast<ViewerChannel*>(d);
                     gsize n = 0;
                     auto* p = b ? static_cast<const char*>(g_bytes_get_data(b, &n)) : nullptr;
                     std::lock_guard lk(self->mu_);
                     self->got_.push_back({p ? std::string(p, n) : std::string(), false});
                     self->cv_.notify_all();
                   }),
                   this);
}

ViewerChannel::~ViewerChannel() {
  g_signal_handlers_disconnect_by_data(ch_, this);
  gst_object_unref(ch_);
}

bool ViewerChannel::waitOpen(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return open_; });
}

bool ViewerChannel::send(const std::string& data, bool text, std::string* err) {
  GError* e = nullptr;
  gboolean ok;
  if (text) {
    ok = gst_webrtc_data_channel_send_string_full(ch_, data.c_str(), &e);
  } else {
    GBytes* b = g_bytes_new(data.data(), data.size());
    ok = gst_webrtc_data_channel_send_data_full(ch_, b, &e);
    g_bytes_unref(b);
  }
  if (e) {
    if (err) *err = e->message;
    g_error_free(e);
  }
  return ok;
}

bool ViewerChannel::waitMessages(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return got_.size() >= n; });
}

std::vector<Received> ViewerChannel::messages() {
  std::lock_guard lk(mu_);
  return got_;
}

Viewer::Viewer(bool video) {
  gst_init(nullptr, nullptr);
  pipe_ = gst_pipeline_new(nullptr);
  webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
  gst_bin_add(GST_BIN(pipe_), webrtc_);
  g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);

  GObject* ice = nullptr;
  g_object_get(webrtc_, "ice-agent", &ice, nullptr);
  g_object_set(ice, "ice-tcp", FALSE, nullptr);
  NiceAgent* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  NiceAddress addr;
  nice_address_init(&addr);
  nice_address_set_from_string(&addr, "127.0.0.1");
  nice_agent_add_local_address(agent, &addr);
  g_object_unref(agent);
  g_object_unref(ice);

  g_signal_connect(
      webrtc_, "on-ice-candidate", G_CALLBACK(+[](GstElement*, guint mline, gchar* c, gpointer d) {
        auto* self = static_cast<Viewer*>(d);
        std::function<void(const rtc::IceCandidate&)> fn;
        {
          std::lock_guard lk(self->mu_);
          fn = self->onCandidate_;
        }
        if (fn && c && *c)
          fn(rtc::IceCandidate{c, std::nullopt, static_cast<std::uint16_t>(mline), std::nullopt});
      }),
      this);
  // Received video: count RTP buffers into a fake sink.
  g_signal_connect(webrtc_, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer d) {
                     if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
                     auto* self = static_cast<Viewer*>(d);
                     gst_pad_add_probe(
                         pad, GST_PAD_PROBE_TYPE_BUFFER,
                         [](GstPad*, GstPadProbeInfo*, gpointer u) {
                           static_cast<Viewer*>(u)->rtp_++;
                           return GST_PAD_PROBE_OK;
                         },
                         self, nullptr);
                     GstElement* sink = gst_element_factory_make("fakesink", nullptr);
                     g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
                     gst_bin_add(GST_BIN(self->pipe_), sink);
                     gst_element_sync_state_with_parent(sink);
                     GstPad* sp = gst_element_get_static_pad(sink, "sink");
                     gst_pad_link(pad, sp);
                     gst_object_unref(sp);
                   }),
                   this);
  if (video) {
    GstCaps* caps = gst_caps_from_string(
        "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=102,"
        "packetization-mode=(string)1,profile-level-id=(string)42e01f,"
        "level-asymmetry-allowed=(string)1");
    GstWebRTCRTPTransceiver* tr = nullptr;
    g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY,
                          caps, &tr);
    gst_caps_unref(caps);
    if (tr) gst_object_unref(tr);
  }
  gst_element_set_state(pipe_, GST_STATE_PLAYING);
}

Viewer::~Viewer() {
  close();
  gst_object_unref(pipe_);
}

void Viewer::close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    onCandidate_ = nullptr;
  }
  gst_element_set_state(pipe_, GST_STATE_NULL);
}

std::shared_ptr<ViewerChannel> Viewer::createChannel(const std::string& label) {
  GstWebRTCDataChannel* ch = nullptr;
  g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), nullptr, &ch);
  if (!ch) return nullptr;
  auto out = std::make_shared<ViewerChannel>(ch);
  gst_object_unref(ch);
  return out;
}

rtc::SessionDescription Viewer::offer(const std::string& extraAppLine) {
  GstPromise* p = gst_promise_new();
  g_signal_emit_by_name(webrtc_, "create-offer", nullptr, p);
  GstStructure* r = waitPromise(p);
  GstWebRTCSessionDescription* offer = nullptr;
  if (r) gst_structure_get(r, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
  if (r) gst_structure_free(r);
  if (!offer) return {};
  if (!extraAppLine.empty()) {
    for (guint i = 0; i < gst_sdp_message_medias_len(offer->sdp); i++) {
      auto* m = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(offer->sdp, i));
      if (std::string(gst_sdp_media_get_media(m)) == "application") {
        auto colon = extraAppLine.find(':');
        gst_sdp_media_add_attribute(m, extraAppLine.substr(0, colon).c_str(),
                                    extraAppLine.substr(colon + 1).c_str());
      }
    }
  }
  p = gst_promise_new();
  g_signal_emit_by_name(webrtc_, "set-local-description", offer, p);
  r = waitPromise(p);
  if (r) gst_structure_free(r);
  rtc::SessionDescription out{"offer", sdpText(offer->sdp)};
  gst_webrtc_session_description_free(offer);
  return out;
}

bool Viewer::setAnswer(const rtc::SessionDescription& answer) {
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(answer.sdp.c_str(), &msg) != GST_SDP_OK) return false;
  auto* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, msg);
  GstPromise* p = gst_promise_new();
  g_signal_emit_by_name(webrtc_, "set-remote-description", desc, p);
  GstStructure* r = waitPromise(p);
  bool ok = !(r && gst_structure_has_field(r, "error"));
  if (r) gst_structure_free(r);
  gst_webrtc_session_description_free(desc);
  return ok;
}

void Viewer::addCandidate(const rtc::IceCandidate& c) {
  if (c.candidate.empty()) return;
  g_signal_emit_by_name(webrtc_, "add-ice-candidate", 0u, c.candidate.c_str());
}

void Viewer::onCandidate(std::function<void(const rtc::IceCandidate&)> fn) {
  std::lock_guard lk(mu_);
  onCandidate_ = std::move(fn);
}

Connection connect(Viewer& viewer, rtc::PeerConnectionPtr agent, bool video,
                   const std::string& extraAppLine) {
  Connection c;
  c.agent = agent;
  // Viewer candidates are held until the agent has the offer, as our session does.
  auto pending = std::make_shared<std::pair<std::mutex, std::vector<rtc::IceCandidate>>>();
  auto ready = std::make_shared<std::atomic<bool>>(false);
  viewer.onCandidate([agent, pending, ready](const rtc::IceCandidate& cand) {
    std::lock_guard lk(pending->first);
    if (*ready)
      (void)agent->addRemoteCandidate(cand);
    else
      pending->second.push_back(cand);
  });
  agent->onLocalCandidate([&viewer, local = c.local](const rtc::IceCandidate& cand) {
    {
      std::lock_guard lk(local->first);
      local->second.push_back(cand);
    }
    viewer.addCandidate(cand);
  });

  auto offer = viewer.offer(extraAppLine);
  if (offer.sdp.empty()) {
    c.error = "no offer";
    return c;
  }
  if (auto st = agent->setRemoteDescription(offer); !st) {
    c.error = "set remote: " + st.error().text();
    return c;
  }
  if (video) {
    auto t = agent->addH264Track("screen", "orvane");
    if (!t) {
      c.error = "add track: " + t.error().text();
      return c;
    }
    c.track = *t;
  }
  {
    std::lock_guard lk(pending->first);
    for (auto& cand : pending->second) (void)agent->addRemoteCandidate(cand);
    pending->second.clear();
    *ready = true;
  }
  auto answer = agent->createAnswer();
  if (!answer) {
    c.error = "answer: " + answer.error().text();
    return c;
  }
  if (auto st = agent->setLocalDescription(*answer); !st) {
    c.error = "set local: " + st.error().text();
    return c;
  }
  auto local = agent->localDescription();
  if (!local) {
    c.error = "no local description";
    return c;
  }
  c.answer = local->sdp;
  if (!viewer.setAnswer(*local)) c.error = "viewer refused the answer";
  return c;
}

}  // namespace rtctest
