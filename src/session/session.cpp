#include "session/session.h"

#include <thread>

#include "platform/memory.h"
#include "util/log.h"
#include "util/thread.h"

namespace session {
namespace {

std::optional<rtc::IceCandidate> decodeCandidate(const util::Json& j) {
  if (!j.is_object()) return std::nullopt;
  rtc::IceCandidate c;
  std::string mid, ufrag;
  std::uint16_t idx = 0;
  util::Decoder d(j);
  d.str("candidate", c.candidate)
      .str("sdpMid", mid)
      .integer("sdpMLineIndex", idx)
      .str("usernameFragment", ufrag);
  if (!d.ok()) return std::nullopt;
  if (d.has("sdpMid")) c.sdpMid = mid;
  if (d.has("sdpMLineIndex")) c.sdpMLineIndex = idx;
  if (d.has("usernameFragment")) c.usernameFragment = ufrag;
  return c;
}

util::Json candidateJson(const rtc::IceCandidate& c) {
  util::Json j{{"candidate", c.candidate}};
  if (c.sdpMid) j["sdpMid"] = *c.sdpMid;
  if (c.sdpMLineIndex) j["sdpMLineIndex"] = *c.sdpMLineIndex;
  if (c.usernameFragment) j["usernameFragment"] = *c.usernameFragment;
  return j;
}

struct SignalData {
  std::optional<rtc::SessionDescription> sdp;
  std::optional<rtc::IceCandidate> candidate;
};

std::optional<SignalData> decodeSignal(const util::Json& j) {
  if (!j.is_object() && !j.is_null()) return std::nullopt;
  SignalData s;
  if (j.is_null()) return s;
  if (auto it = j.find("sdp"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    rtc::SessionDescription d;
    util::Decoder dec(*it);
    dec.str("type", d.type).str("sdp", d.sdp);
    if (!dec.ok()) return std::nullopt;
    if (d.type != "offer" && d.type != "pranswer" && d.type != "answer" && d.type != "rollback")
      return std::nullopt;
    s.sdp = d;
  }
  if (auto it = j.find("candidate"); it != j.end() && !it->is_null()) {
    auto c = decodeCandidate(*it);
    if (!c) return std::nullopt;
    s.candidate = *c;
  }
  return s;
}

}  // namespace

std::optional<std::vector<rtc::IceServer>> decodeIceServers(const util::Json& list) {
  std::vector<rtc::IceServer> out;
  if (list.is_null()) return out;
  if (!list.is_array()) return std::nullopt;
  for (const auto& e : list) {
    rtc::IceServer s;
    util::Decoder d(e);
    d.strings("urls", s.urls)
        .str("username", s.username)
        .str("credential", s.credential)
        .str("credentialType", s.credentialType);
    if (!d.ok()) return std::nullopt;
    out.push_back(std::move(s));
  }
  return out;
}

Session::Session(std::shared_ptr<Owner> owner, std::string id, std::string from, Options opts)
    : a_(owner),
      id_(std::move(id)),
      from_(std::move(from)),
      policy_(opts.policy),
      relayOnly_(opts.relayOnly),
      peerFactory_(opts.peerFactory ? opts.peerFactory : PeerFactory(rtc::newPeerConnection)),
      timing_(opts.timing),
      hooks_(opts.hooks ? *opts.hooks : defaultHooks(opts.timing)) {}

// The last holder of a session is the last of its tasks to end: everything the session used
// (pictures, encoder, the stack's buffers) has been freed by now.
Session::~Session() { platform::releaseFreeMemory(); }

std::shared_ptr<Session> Session::newSession(std::shared_ptr<Owner> owner, std::string id,
                                             std::string from, Options opts) {
  platform::returnLargeBlocks();
  std::shared_ptr<Session> s(
      new Session(std::move(owner), std::move(id), std::move(from), std::move(opts)));
  // Without its signalling task a session cannot run: none is returned.
  if (auto st = util::startDetached([s] { s->signalLoop(); }); !st) {
    util::log("session: {}", st.error().text());
    s->close();
    return nullptr;
  }
  return s;
}

void Session::setICE(std::vector<rtc::IceServer> servers) {
  std::call_once(iceOnce_, [&] { iceCh_.tryPush(std::move(servers)); });
}

bool Session::pushSignal(util::Json data) { return signals_.push(std::move(data), &closed_); }

void Session::close() {
  std::call_once(closeOnce_, [&] {
    closed_.raise();
    { std::lock_guard inject(injectMu_); }  // an injection in progress ends first
    // Everything the session holds of the connection goes now, whoever still holds the
    // session. The teardown itself (it waits for the channels to close and stops the
    // pipeline) runs without the lock; the stack delivers its state changes on tasks of their
    // own, and writers that took a channel or the track before find them closed.
    rtc::PeerConnectionPtr pc;
    rtc::DataChannelPtr screen, input;
    rtc::VideoTrackPtr track;
    {
      std::lock_guard lk(mu_);
      pc = std::move(pc_);
      screen = std::move(screen_);
      input = std::move(input_);
      track = std::move(v_.track);
    }
    if (pc) pc->close();
  });
}

void Session::signalLoop() {
  auto ice = iceCh_.popFor(timing_.iceWait, &closed_);
  if (!ice) {
    if (closed_.raised()) return;
    util::log("no ICE config received; ending session");
    if (auto a = owner()) a->endSession(id_, true);
    return;
  }
  rtc::Configuration cfg;
  cfg.iceServers = std::move(*ice);
  cfg.policy = relayOnly_ ? rtc::TransportPolicy::Relay : rtc::TransportPolicy::All;
  cfg.resolveTimeout = timing_.resolveTimeout;
  auto created = peerFactory_(cfg);
  if (!created) {
    util::log("peer connection: {}", created.error().text());
    if (auto a = owner()) a->endSession(id_, true);
    return;
  }
  rtc::PeerConnectionPtr pc = *created;
  {
    std::lock_guard lk(mu_);
    if (!closed_.raised()) pc_ = pc;
  }
  if (closed_.raised()) {  // closed while the connection was being built
    pc->close();
    return;
  }
  std::weak_ptr<Session> weak = weak_from_this();
  pc->onLocalCandidate([weak](const rtc::IceCandidate& c) {
    auto self = weak.lock();
    if (!self || c.candidate.empty()) return;
    if (auto a = self->owner())
      a->send({{"type", "signal"},
               {"session", self->id_},
               {"data", {{"candidate", candidateJson(c)}}}});
  });
  pc->onStateChange([weak](rtc::PeerState st) {
    auto self = weak.lock();
    if (!self) return;
    // Never inside the call that closes the connection: that caller may hold our locks.
    if (auto t = util::startDetached([self, st] { self->onState(st); }); !t)
      util::log("session state {}: {}", rtc::stateName(st), t.error().text());
  });
  pc->onDataChannel([weak](rtc::DataChannelPtr ch) {
    if (auto self = weak.lock()) self->onChannel(ch);
  });

  bool remoteSet = false;
  std::vector<rtc::IceCandidate> pending;
  for (;;) {
    auto entry = signals_.pop(&closed_);
    if (!entry || closed_.raised()) return;
    auto sig = decodeSignal(*entry);
    if (!sig) continue;
    if (sig->sdp && sig->sdp->type == "offer") {
      handleOffer(*pc, *sig->sdp, pending, remoteSet);
    } else if (sig->candidate) {
      if (remoteSet)
        (void)pc->addRemoteCandidate(*sig->candidate);
      else
        pending.push_back(*sig->candidate);
    }
  }
}

void Session::handleOffer(rtc::PeerConnection& pc, const rtc::SessionDescription& offer,
                          std::vector<rtc::IceCandidate>& pending, bool& remoteSet) {
  if (auto st = pc.setRemoteDescription(offer); !st) {
    util::log("set remote: {}", st.error().text());
    return;
  }
  if (hooks_.offerWantsH264 && hooks_.offerWantsH264(offer.sdp) && hooks_.attachVideo &&
      hooks_.attachVideo(pc, videoLink()))
    util::log("session {}: H.264 video", id_);
  for (const auto& c : pending) (void)pc.addRemoteCandidate(c);
  pending.clear();
  auto answer = pc.createAnswer();
  if (!answer) {
    util::log("answer: {}", answer.error().text());
  } else if (pc.setLocalDescription(*answer)) {
    auto local = pc.localDescription();
    if (local) {
      if (auto a = owner())
        a->send({{"type", "signal"},
                 {"session", id_},
                 {"data", {{"sdp", {{"type", local->type}, {"sdp", local->sdp}}}}}});
    }
  }
  remoteSet = true;
}

void Session::onState(rtc::PeerState st) {
  util::log("session {}: {}", id_, rtc::stateName(st));
  if (st != rtc::PeerState::Failed && st != rtc::PeerState::Closed) return;
  if (auto a = owner()) a->endSession(id_, true);
}

void Session::onChannel(const rtc::DataChannelPtr& ch) {
  std::string label = ch->label();
  std::weak_ptr<Session> weak = weak_from_this();
  if (label == "screen") {
    {
      std::lock_guard lk(mu_);
      screen_ = ch;
    }
    // The channel holds its callbacks: they must not hold the channel.
    ch->onOpen([weak, wch = std::weak_ptr<rtc::DataChannel>(ch)] {
      auto self = weak.lock();
      auto ch = wch.lock();
      if (!self || !ch || !self->hooks_.screenLoop) return;
      bool withTrack;
      {
        std::lock_guard lk(self->mu_);
        withTrack = self->v_.track != nullptr;
      }
      if (auto t = util::startDetached(
              [self, ch, withTrack] { self->hooks_.screenLoop(self->videoLink(), ch, withTrack); });
          !t)
        util::log("screen loop: {}", t.error().text());
    });
  } else if (label == "input") {
    {
      std::lock_guard lk(mu_);
      input_ = ch;
    }
    ch->onOpen([weak] {
      auto self = weak.lock();
      if (!self) return;
      self->sendInfo();
      if (self->hooks_.clipboardLoop) {
        if (auto t = util::startDetached([self] {
              self->hooks_.clipboardLoop(&self->mu_, &self->lastClip_, &self->closed_,
                                         [self](const util::Json& m) { self->sendInput(m); });
            });
            !t)
          util::log("clipboard loop: {}", t.error().text());
      }
    });
    ch->onMessage([weak](std::string data, bool) {
      if (auto self = weak.lock()) self->handleInput(data);
    });
  } else if (label == "tools") {
    if (hooks_.startTools) hooks_.startTools(ch, policy_, &closed_, id_, shared_from_this());
  } else if (label == "file") {
    if (policy_.BlockFiles) {
      ch->onOpen([wch = std::weak_ptr<rtc::DataChannel>(ch)] {
        if (auto ch = wch.lock())
          (void)ch->sendText(R"({"error":"File transfer is turned off for this account"})");
      });
    } else if (hooks_.startFiles) {
      hooks_.startFiles(ch, &closed_);
    }
  }
}

video::SessionLink Session::videoLink() {
  video::SessionLink l;
  l.mu = &mu_;
  l.settings = &v_;
  l.closed = &closed_;
  l.id = id_;
  l.keepAlive = shared_from_this();
  std::weak_ptr<Session> weak = weak_from_this();
  l.sendInput = [weak](const util::Json& m) {
    if (auto self = weak.lock()) self->sendInput(m);
  };
  return l;
}

video::Settings Session::settings() {
  std::lock_guard lk(mu_);
  return v_;
}

std::uint32_t Session::lastClip() {
  std::lock_guard lk(mu_);
  return lastClip_;
}

void Session::sendInput(const util::Json& msg) {
  rtc::DataChannelPtr ch;
  {
    std::lock_guard lk(mu_);
    ch = input_;
  }
  if (!ch) return;
  const std::string text = util::dumpJson(msg);
  // A message larger than the viewer accepts (a long clipboard text to a viewer that takes
  // 64 KiB) is not sent; the viewer hears why instead of nothing at all.
  if (text.size() > ch->maxMessageSize() && msg.is_object()) {
    util::Json note{{"error", "The text is " + std::to_string(text.size()) +
                                  " bytes, more than this viewer accepts (" +
                                  std::to_string(ch->maxMessageSize()) + ")"},
                    {"t", msg.value("t", std::string())}};
    (void)ch->sendText(util::dumpJson(note));
    return;
  }
  (void)ch->sendText(text);
}

}  // namespace session
