/*
 * Plays both ends of a peer connection inside one process, without a network: the agent end
 * implements the real interfaces, and the viewer end is driven and inspected by hand. Shared holds
 * the connection's state and ChannelState_ that of one data channel, each under its own mutex, and
 * the two mutexes are not held together. Calls change the state at once, while callbacks to the
 * agent run as jobs on one executor. A job copies the callback under the lock and calls it after
 * letting go, so the callback may call back in.
 */
#include "rtc/loopback.h"

#include "rtc/rtcp.h"
#include "rtc/sdp.h"
#include "rtc/serial.h"

namespace rtc::loopback {
using Executor = Serial;

struct ChannelState_ : std::enable_shared_from_this<ChannelState_> {
  std::shared_ptr<Executor> exec;
  std::string label;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  ChannelState state = ChannelState::Connecting;
  // When on, a sent message goes straight to received and buffered does not grow; when off, it
  // waits in queued for a drain.
  bool autoDrain = true;
  std::size_t maxMessage = SIZE_MAX;  // what the viewer accepts (no limit unless a test sets one)
  std::deque<Message> queued;         // agent -> viewer, not yet drained
  // The sum of the sizes in queued, which the agent reads as its buffered amount.
  std::uint64_t buffered = 0;
  std::vector<Message> received;
  std::function<void()> onOpen, onClose;
  std::function<void(std::string, bool)> onMessage;
  bool closeFired = false;
  bool openDelivered = false;
  // Viewer messages wait until the agent has seen the channel (and its open).
  bool announced = false;
  // Deliveries held back while announced is false, in the order they were made; the job in
  // openChannel posts them.
  std::vector<std::function<void()>> pending;
  // The agent's handle owns this state and is owned by it, a cycle that lasts until ~Pair resets
  // this field.
  DataChannelPtr agentEnd;

  // Moves the channel to closed and tells the agent once.
  void closeNow() {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu);
      if (state == ChannelState::Closed) return;
      state = ChannelState::Closed;
      cv.notify_all();
      if (closeFired) return;
      closeFired = true;
    }
    // The job keeps the channel alive and reads onClose only when it runs, so a callback set after
    // the close but before the job is still called.
    exec->post([self = shared_from_this()] {
      std::function<void()> cb;
      {
        std::lock_guard lk(self->mu);
        cb = self->onClose;
      }
      if (cb) cb();
    });
  }

  // The agent hears of the open once, by whichever of registration and opening comes last.
  void deliverOpen() {
    std::function<void()> cb;
    {
      std::lock_guard lk(mu);
      // Both open() and a registration of onOpen can post this, and the second to run finds the
      // flag set. Without a callback the flag stays false, so that a later registration can still
      // deliver the open.
      if (openDelivered || !onOpen || state != ChannelState::Open) return;
      openDelivered = true;
      cb = onOpen;
    }
    cb();
  }

  // Sends are refused before the open and after the close. A message of exactly maxMessage bytes
  // still passes.
  util::Status agentSend(std::string_view data, bool text) {
    std::lock_guard lk(mu);
    if (state != ChannelState::Open) return util::fail("data channel is not open");
    if (data.size() > maxMessage)
      return util::fail("data channel: a message of " + std::to_string(data.size()) +
                        " bytes is larger than the viewer accepts (" + std::to_string(maxMessage) +
                        ")");
    Message m{std::string(data), text};
    if (autoDrain) {
      received.push_back(std::move(m));
    } else {
      buffered += m.data.size();
      queued.push_back(std::move(m));
    }
    // Wakes waitReceived, which counts the messages in received.
    cv.notify_all();
    return util::ok();
  }

  // The caller holds mu. Whole messages move, and the first one goes even when it is larger than
  // the budget. With 100, 100 and 50 bytes queued, a budget of 150 moves only the first, since 200
  // would exceed it, and returns 100; a budget of 10 does the same.
  std::uint64_t drainLocked(std::uint64_t bytes) {
    std::uint64_t done = 0;
    while (!queued.empty() && bytes > 0) {
      auto n = queued.front().data.size();
      if (done > 0 && done + n > bytes) break;
      done += n;
      buffered -= n;
      received.push_back(std::move(queued.front()));
      queued.pop_front();
      // Without this stop an empty message would still go after the budget was used up exactly,
      // because it adds nothing to done.
      if (done >= bytes) break;
    }
    cv.notify_all();
    return done;
  }
};

namespace {

// Holds nothing but the shared state, so it stays usable for as long as the agent keeps it, and
// after a close its sends fail with an error.
class AgentChannel final : public DataChannel {
 public:
  explicit AgentChannel(std::shared_ptr<ChannelState_> st) : st_(std::move(st)) {}
  std::string label() const override { return st_->label; }
  ChannelState readyState() const override {
    std::lock_guard lk(st_->mu);
    return st_->state;
  }
  std::uint64_t bufferedAmount() const override {
    std::lock_guard lk(st_->mu);
    return st_->buffered;
  }
  std::size_t maxMessageSize() const override {
    std::lock_guard lk(st_->mu);
    return st_->maxMessage;
  }
  util::Status sendText(std::string_view text) override { return st_->agentSend(text, true); }
  util::Status sendBinary(std::string_view bytes) override { return st_->agentSend(bytes, false); }
  void close() override { st_->closeNow(); }
  void onOpen(std::function<void()> fn) override {
    bool open;
    {
      std::lock_guard lk(st_->mu);
      st_->onOpen = fn;
      open = st_->state == ChannelState::Open;
    }
    // Posted and not called here, so the agent is not called back from inside its own
    // registration. For a channel that openChannel makes already open, this is the job that
    // reports the open.
    if (open && fn) st_->exec->post([st = st_] { st->deliverOpen(); });
  }
  // Nothing is replayed: a message whose job runs while no callback is set is dropped, so the
  // agent should register inside its data channel callback, before held messages are posted.
  void onMessage(std::function<void(std::string, bool)> fn) override {
    std::lock_guard lk(st_->mu);
    st_->onMessage = std::move(fn);
  }
  void onClose(std::function<void()> fn) override {
    std::lock_guard lk(st_->mu);
    st_->onClose = std::move(fn);
  }

 private:
  std::shared_ptr<ChannelState_> st_;
};

}  // namespace

// Owned by Pair, the agent end and the track together. Its agent and track fields point at objects
// that own it in turn, and ~Pair breaks these cycles.
struct Shared {
  std::shared_ptr<Executor> exec = std::make_shared<Executor>();
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::function<void(const IceCandidate&)> onCandidate;
  std::function<void(PeerState)> onState;
  std::function<void(DataChannelPtr)> onDataChannel;
  std::vector<std::string> calls;
  std::vector<IceCandidate> remoteCandidates;
  // Errors planned for the next call of each step; empty means that none is planned.
  std::string failSetRemote, failCreateAnswer, failSetLocal, failAddTrack;
  std::optional<SessionDescription> remote, local;
  // Chosen from the offer by setRemoteDescription; addH264Track needs it, and answerText takes the
  // section and payload type from it.
  std::optional<sdp::H264Choice> h264;
  VideoTrackPtr track;
  std::vector<Sample> samples;
  std::deque<std::vector<RtcpPacket>> rtcp;
  std::vector<std::shared_ptr<ChannelState_>> channels;
  // Also marks the agent end as handed out: once it is set, create fails.
  std::optional<Configuration> config;
  int createCount = 0;
  bool closed = false;
  // Set by close() or by an injected Closed state, whichever comes first, so that close() does not
  // report Closed again.
  bool closedStateSent = false;
  PeerConnectionPtr agent;

  void postState(PeerState s) {
    // Captures a bare pointer: ~Pair stops the executor while it still owns Shared, so the jobs
    // queued by then find it alive.
    exec->post([this, s] {
      std::function<void(PeerState)> cb;
      {
        std::lock_guard lk(mu);
        cb = onState;
      }
      if (cb) cb(s);
    });
  }
};

namespace {

// Keeps no media of its own: pictures land in Shared::samples and feedback comes from
// Shared::rtcp, where Pair reads and fills them.
class LoopTrack final : public VideoTrack {
 public:
  LoopTrack(std::shared_ptr<Shared> sh, std::string id, std::string stream)
      : sh_(std::move(sh)), id_(std::move(id)), stream_(std::move(stream)) {}
  std::string id() const override { return id_; }
  std::string streamId() const override { return stream_; }
  std::string mimeType() const override { return "video/H264"; }

  util::Status writeSample(std::string_view annexB, std::chrono::nanoseconds duration) override {
    std::lock_guard lk(sh_->mu);
    if (sh_->closed) return util::fail("peer connection closed");
    sh_->samples.push_back(Sample{std::string(annexB), duration});
    sh_->cv.notify_all();
    return util::ok();
  }

  util::Result<std::vector<RtcpPacket>> readRTCP(const util::Event* cancel) override {
    // Takes the mutex before it notifies, so that a cancel cannot slip in between the test of the
    // condition and the sleep and be missed. Declared before lk, so the lock is released before
    // the hook is taken down.
    util::EventHook hook(cancel, [this] {
      std::lock_guard lk(sh_->mu);
      sh_->cv.notify_all();
    });
    std::unique_lock lk(sh_->mu);
    sh_->cv.wait(lk,
                 [&] { return !sh_->rtcp.empty() || sh_->closed || (cancel && cancel->raised()); });
    // A close wins over batches still queued, and a queued batch wins over a raised cancel.
    if (sh_->closed) return util::fail("peer connection closed");
    if (sh_->rtcp.empty()) return util::fail("cancelled");
    auto batch = std::move(sh_->rtcp.front());
    sh_->rtcp.pop_front();
    return batch;
  }

 private:
  std::shared_ptr<Shared> sh_;
  std::string id_, stream_;
};

// The caller holds Shared::mu. The swap empties the slot, so a planned error fails one call and
// the next runs normally.
std::string takeFailure(std::string& slot) {
  std::string e;
  e.swap(slot);
  return e;
}

// The description and track steps settle on one error, in a fixed order: the planned failure, then
// a closed connection, then a missing precondition. They log the call before returning, with
// ":failed" added on error, so the log shows refused attempts too. A refused step leaves the
// stored descriptions and the track as they were.
class AgentPC final : public PeerConnection {
 public:
  explicit AgentPC(std::shared_ptr<Shared> sh) : sh_(std::move(sh)) {}

  void onLocalCandidate(std::function<void(const IceCandidate&)> fn) override {
    std::lock_guard lk(sh_->mu);
    sh_->onCandidate = std::move(fn);
  }
  void onStateChange(std::function<void(PeerState)> fn) override {
    std::lock_guard lk(sh_->mu);
    sh_->onState = std::move(fn);
  }
  void onDataChannel(std::function<void(DataChannelPtr)> fn) override {
    std::lock_guard lk(sh_->mu);
    sh_->onDataChannel = std::move(fn);
  }

  util::Status setRemoteDescription(const SessionDescription& d) override {
    std::lock_guard lk(sh_->mu);
    std::string err = takeFailure(sh_->failSetRemote);
    if (err.empty() && sh_->closed) err = "peer connection closed";
    if (err.empty() && d.type != "offer") err = "unsupported description type " + d.type;
    sh_->calls.push_back("setRemote:" + d.type + (err.empty() ? "" : ":failed"));
    if (!err.empty()) return util::fail(err);
    sh_->remote = d;
    // Replaced with each accepted offer; it is empty when there is no usable H.264, which
    // addH264Track then reports as its error.
    sh_->h264 = sdp::chooseH264(d.sdp);
    return util::ok();
  }

  util::Status addRemoteCandidate(const IceCandidate& c) override {
    std::lock_guard lk(sh_->mu);
    sh_->calls.push_back("candidate:" + c.candidate + (sh_->closed ? ":failed" : ""));
    if (sh_->closed) return util::fail("peer connection closed");
    sh_->remoteCandidates.push_back(c);
    return util::ok();
  }

  util::Result<SessionDescription> createAnswer() override {
    std::lock_guard lk(sh_->mu);
    std::string err = takeFailure(sh_->failCreateAnswer);
    if (err.empty() && sh_->closed) err = "peer connection closed";
    if (err.empty() && !sh_->remote) err = "no remote description";
    sh_->calls.push_back(std::string("createAnswer") + (err.empty() ? "" : ":failed"));
    if (!err.empty()) return util::fail(err);
    // Built from the state at this moment and not stored. The track must be added before this
    // call, or the video section comes out inactive.
    return SessionDescription{"answer", answerText()};
  }

  util::Status setLocalDescription(const SessionDescription& d) override {
    std::lock_guard lk(sh_->mu);
    std::string err = takeFailure(sh_->failSetLocal);
    if (err.empty() && sh_->closed) err = "peer connection closed";
    sh_->calls.push_back("setLocal:" + d.type + (err.empty() ? "" : ":failed"));
    if (!err.empty()) return util::fail(err);
    sh_->local = d;
    return util::ok();
  }

  std::optional<SessionDescription> localDescription() const override {
    std::lock_guard lk(sh_->mu);
    return sh_->local;
  }

  // Works once per connection, and only after an offer with usable H.264 was set.
  util::Result<VideoTrackPtr> addH264Track(const std::string& trackId,
                                           const std::string& streamId) override {
    std::lock_guard lk(sh_->mu);
    std::string err = takeFailure(sh_->failAddTrack);
    if (err.empty() && sh_->closed) err = "peer connection closed";
    if (err.empty() && !sh_->remote) err = "no remote description";
    if (err.empty() && !sh_->h264) err = "the offer has no usable H.264 video";
    if (err.empty() && sh_->track) err = "a video track was already added";
    sh_->calls.push_back("addTrack:" + trackId + "/" + streamId + (err.empty() ? "" : ":failed"));
    if (!err.empty()) return util::fail(err);
    sh_->track = std::make_shared<LoopTrack>(sh_, trackId, streamId);
    return sh_->track;
  }

  void close() override {
    std::vector<std::shared_ptr<ChannelState_>> chans;
    {
      std::lock_guard lk(sh_->mu);
      if (sh_->closed) return;
      sh_->closed = true;
      sh_->calls.push_back("close");
      chans = sh_->channels;
      sh_->cv.notify_all();
    }
    // Done without Shared::mu, as closeNow takes the channel's own mutex. The channels' close jobs
    // are posted before the Closed state below.
    for (auto& c : chans) c->closeNow();
    bool send;
    {
      std::lock_guard lk(sh_->mu);
      send = !sh_->closedStateSent;
      sh_->closedStateSent = true;
    }
    if (send) sh_->postState(PeerState::Closed);
  }

 private:
  // Mirrors the offer's sections: data channels accepted, video sent when a track was added.
  std::string answerText() const {
    // Takes no lock: createAnswer calls it with the mutex held and after checking that remote is
    // set.
    const auto& offer = sh_->remote->sdp;
    std::string s = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
    std::string group = "a=group:BUNDLE";
    std::string body;
    // Counts each m= section, refused ones too, because mediaMid and h264->mline go by the
    // position in the offer.
    int idx = 0;
    for (auto l : sdp::lines(offer)) {
      if (l.substr(0, 2) != "m=") continue;
      std::string mid = sdp::mediaMid(offer, idx);
      if (l.substr(0, 13) == "m=application") {
        body += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n";
        body += "a=mid:" + mid + "\r\na=sctp-port:5000\r\na=max-message-size:" +
                std::to_string(sdp::kMaxMessageSize) + "\r\n";
        // Only accepted sections join the bundle group; a refused one is answered with port 0 and
        // left out.
        group += " " + mid;
      } else if (l.substr(0, 7) == "m=video" && sh_->track && sh_->h264 &&
                 sh_->h264->mline == idx) {
        auto pt = std::to_string(sh_->h264->payloadType);
        body += "m=video 9 UDP/TLS/RTP/SAVPF " + pt + "\r\nc=IN IP4 0.0.0.0\r\n";
        body += "a=mid:" + mid + "\r\na=sendonly\r\na=rtpmap:" + pt + " H264/90000\r\n";
        if (!sh_->h264->fmtp.empty()) body += "a=fmtp:" + pt + " " + sh_->h264->fmtp + "\r\n";
        body += "a=msid:" + sh_->track->streamId() + " " + sh_->track->id() + "\r\n";
        group += " " + mid;
      } else {
        // An answer must keep the offer's sections in number and order, so a refused one stays as
        // a stub: "m=audio 9 ..." becomes "m=audio 0 UDP/TLS/RTP/SAVPF 0".
        auto sp = l.find(' ');
        body += std::string(l.substr(0, sp)) + " 0 UDP/TLS/RTP/SAVPF 0\r\na=mid:" + mid +
                "\r\na=inactive\r\n";
      }
      idx++;
    }
    // The group line comes before the sections but lists their mids, hence the separate strings
    // joined at the end.
    return s + group + "\r\n" + body;
  }

  std::shared_ptr<Shared> sh_;
};

}  // namespace

// ViewerChannel

std::string ViewerChannel::label() const { return st_->label; }
DataChannelPtr ViewerChannel::agentEnd() const {
  std::lock_guard lk(st_->mu);
  return st_->agentEnd;
}

static util::Status viewerSend(const std::shared_ptr<ChannelState_>& st, std::string_view data,
                               bool text) {
  // The state is tested again when the job runs: a channel that closed in the meantime drops the
  // message, although the send returned ok.
  auto job = [st, d = std::string(data), text]() mutable {
    std::function<void(std::string, bool)> cb;
    {
      std::lock_guard lk(st->mu);
      if (st->state != ChannelState::Open) return;
      cb = st->onMessage;
    }
    if (cb) cb(std::move(d), text);
  };
  // The test of announced and the queueing share one lock with the job that empties pending.
  // Otherwise a message could be added just after the emptying and stay there. As post runs under
  // this lock, it must not run the job itself, which takes the same mutex.
  std::lock_guard lk(st->mu);
  if (st->state != ChannelState::Open) return util::fail("data channel is not open");
  if (!st->announced)
    st->pending.push_back(std::move(job));
  else
    st->exec->post(std::move(job));
  return util::ok();
}

util::Status ViewerChannel::sendText(std::string_view text) { return viewerSend(st_, text, true); }
util::Status ViewerChannel::sendBinary(std::string_view bytes) {
  return viewerSend(st_, bytes, false);
}

void ViewerChannel::open() {
  {
    std::lock_guard lk(st_->mu);
    // Does nothing on a channel that is already open or closed; a closed one is not reopened.
    if (st_->state != ChannelState::Connecting) return;
    st_->state = ChannelState::Open;
  }
  // Goes the same way as messages, so the agent learns of the channel first, then of the open,
  // then gets what the same thread sends afterwards.
  auto job = [st = st_] { st->deliverOpen(); };
  std::lock_guard lk(st_->mu);
  if (!st_->announced)
    st_->pending.push_back(std::move(job));
  else
    st_->exec->post(std::move(job));
}

void ViewerChannel::close() { st_->closeNow(); }

bool ViewerChannel::closed() const {
  std::lock_guard lk(st_->mu);
  return st_->state == ChannelState::Closed;
}

// Applies to later sends by the agent; messages already queued are not checked again.
void ViewerChannel::setMaxMessageSize(std::size_t n) {
  std::lock_guard lk(st_->mu);
  st_->maxMessage = n;
}

void ViewerChannel::setAutoDrain(bool on) {
  std::lock_guard lk(st_->mu);
  st_->autoDrain = on;
  // Empties the queue under the same lock, so messages sent from now on cannot overtake the older
  // ones.
  if (on) st_->drainLocked(UINT64_MAX);
}

std::uint64_t ViewerChannel::drain(std::uint64_t bytes) {
  std::lock_guard lk(st_->mu);
  return st_->drainLocked(bytes);
}

std::uint64_t ViewerChannel::drainAll() { return drain(UINT64_MAX); }

std::vector<Message> ViewerChannel::received() const {
  std::lock_guard lk(st_->mu);
  return st_->received;
}

// n is a total since the channel was made, not a number of new messages. Returns false when the
// timeout passes first.
bool ViewerChannel::waitReceived(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(st_->mu);
  return st_->cv.wait_for(lk, timeout, [&] { return st_->received.size() >= n; });
}

// Pair

Pair::Pair() : sh_(std::make_shared<Shared>()) { sh_->agent = std::make_shared<AgentPC>(sh_); }

Pair::~Pair() {
  // Runs what is queued, then breaks the links between the ends so that everything goes
  // once the last outside holder lets go.
  sh_->exec->stop();
  // Swapped out, so that the channel mutexes below are taken without holding Shared::mu.
  std::vector<std::shared_ptr<ChannelState_>> chans;
  {
    std::lock_guard lk(sh_->mu);
    // The agent and the track may give up their hold on Shared here; sh_ keeps it, and with it the
    // locked mutex, alive.
    sh_->agent.reset();
    sh_->track.reset();
    chans.swap(sh_->channels);
  }
  for (auto& c : chans) {
    std::lock_guard lk(c->mu);
    c->agentEnd.reset();
    // Callbacks can own handles to the channel or the connection, which would keep both alive in a
    // cycle.
    c->onOpen = nullptr;
    c->onClose = nullptr;
    c->onMessage = nullptr;
  }
  std::lock_guard lk(sh_->mu);
  sh_->onCandidate = nullptr;
  sh_->onState = nullptr;
  sh_->onDataChannel = nullptr;
}

PeerConnectionPtr Pair::agent() const {
  std::lock_guard lk(sh_->mu);
  return sh_->agent;
}

// Hands out the agent end that the constructor made, once; a second call fails but is still
// counted.
util::Result<PeerConnectionPtr> Pair::create(const Configuration& cfg) {
  std::lock_guard lk(sh_->mu);
  sh_->createCount++;
  if (sh_->config) return util::fail("loopback: the agent end was already created");
  sh_->config = cfg;
  return sh_->agent;
}

std::optional<Configuration> Pair::configuration() const {
  std::lock_guard lk(sh_->mu);
  return sh_->config;
}

int Pair::createCount() const {
  std::lock_guard lk(sh_->mu);
  return sh_->createCount;
}

// Always the same text: data channels in section 0 and, with video, a receive-only section 1 that
// lists VP8 first and then two H.264 formats, 102 and 127, which differ in profile-level-id. This
// gives chooseH264 something to pass over and something to choose between.
SessionDescription Pair::makeOffer(bool video) const {
  std::string s =
      "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "a=group:BUNDLE 0";
  s += video ? " 1\r\n" : "\r\n";
  s += "a=msid-semantic: WMS\r\n";
  s += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
       "a=ice-ufrag:vw01\r\na=ice-pwd:viewerpasswordviewerpass\r\na=ice-options:trickle\r\n"
       "a=fingerprint:sha-256 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:"
       "55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\na=setup:actpass\r\na=mid:0\r\n"
       "a=sctp-port:5000\r\na=max-message-size:262144\r\n";
  if (video) {
    s += "m=video 9 UDP/TLS/RTP/SAVPF 96 102 127\r\nc=IN IP4 0.0.0.0\r\n"
         "a=ice-ufrag:vw01\r\na=ice-pwd:viewerpasswordviewerpass\r\na=ice-options:trickle\r\n"
         "a=setup:actpass\r\na=mid:1\r\na=recvonly\r\na=rtcp-mux\r\n"
         "a=rtpmap:96 VP8/90000\r\n"
         "a=rtpmap:102 H264/90000\r\na=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\n"
         "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
         "a=rtpmap:127 H264/90000\r\na=rtcp-fb:127 nack\r\na=rtcp-fb:127 nack pli\r\n"
         "a=fmtp:127 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";
  }
  return SessionDescription{"offer", s};
}

ViewerChannelPtr Pair::openChannel(const std::string& label, bool open) {
  auto st = std::make_shared<ChannelState_>();
  st->exec = sh_->exec;
  st->label = label;
  st->agentEnd = std::make_shared<AgentChannel>(st);
  bool closed;
  {
    std::lock_guard lk(sh_->mu);
    closed = sh_->closed;
    sh_->channels.push_back(st);
  }
  // On a closed connection the channel starts closed, and the agent is not told of it.
  st->state = closed ? ChannelState::Closed : open ? ChannelState::Open : ChannelState::Connecting;
  if (!closed) {
    Shared* sh = sh_.get();
    // Shows the channel to the agent first and releases the held deliveries afterwards, so
    // callbacks registered inside onDataChannel are in place for the first open or message.
    sh_->exec->post([sh, st, ch = st->agentEnd] {
      std::function<void(DataChannelPtr)> cb;
      {
        std::lock_guard lk(sh->mu);
        cb = sh->onDataChannel;
      }
      if (cb) cb(ch);
      std::lock_guard lk(st->mu);
      st->announced = true;
      // Posted and not run here, because this job holds st->mu and the deliveries take it
      // themselves.
      for (auto& j : st->pending) st->exec->post(std::move(j));
      st->pending.clear();
    });
  }
  return std::shared_ptr<ViewerChannel>(new ViewerChannel(st));
}

void Pair::emitLocalCandidate(const IceCandidate& c) {
  Shared* sh = sh_.get();
  // The callback is looked up when the job runs; with none set by then the candidate is lost.
  sh_->exec->post([sh, c] {
    std::function<void(const IceCandidate&)> cb;
    {
      std::lock_guard lk(sh->mu);
      cb = sh->onCandidate;
    }
    if (cb) cb(c);
  });
}

void Pair::injectState(PeerState s) {
  {
    std::lock_guard lk(sh_->mu);
    // Only the report is marked as sent: the connection itself stays open, and writes go on
    // working until the agent calls close().
    if (s == PeerState::Closed) sh_->closedStateSent = true;
  }
  sh_->postState(s);
}

// One call makes one batch, which a single readRTCP returns whole.
void Pair::injectRtcp(std::vector<RtcpPacket> packets) {
  std::lock_guard lk(sh_->mu);
  sh_->rtcp.push_back(std::move(packets));
  sh_->cv.notify_all();
}

void Pair::injectRawRtcp(std::string_view bytes) { injectRtcp(parseRtcp(bytes)); }

// Replaces a planned error not yet used; an empty text cancels it. The other three setters work
// alike.
void Pair::failNextSetRemote(std::string error) {
  std::lock_guard lk(sh_->mu);
  sh_->failSetRemote = std::move(error);
}
void Pair::failNextCreateAnswer(std::string error) {
  std::lock_guard lk(sh_->mu);
  sh_->failCreateAnswer = std::move(error);
}
void Pair::failNextSetLocal(std::string error) {
  std::lock_guard lk(sh_->mu);
  sh_->failSetLocal = std::move(error);
}
void Pair::failNextAddTrack(std::string error) {
  std::lock_guard lk(sh_->mu);
  sh_->failAddTrack = std::move(error);
}

// The log in call order, with entries such as "setRemote:offer" or "createAnswer:failed".
std::vector<std::string> Pair::calls() const {
  std::lock_guard lk(sh_->mu);
  return sh_->calls;
}

std::vector<IceCandidate> Pair::remoteCandidates() const {
  std::lock_guard lk(sh_->mu);
  return sh_->remoteCandidates;
}

std::vector<Sample> Pair::samples() const {
  std::lock_guard lk(sh_->mu);
  return sh_->samples;
}

// Counts the pictures written since the start, so n is a total here too.
bool Pair::waitSamples(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(sh_->mu);
  return sh_->cv.wait_for(lk, timeout, [&] { return sh_->samples.size() >= n; });
}

VideoTrackPtr Pair::track() const {
  std::lock_guard lk(sh_->mu);
  return sh_->track;
}

// Tells whether the agent called close(); an injected Closed state does not count.
bool Pair::agentClosed() const {
  std::lock_guard lk(sh_->mu);
  return sh_->closed;
}

void Pair::idle() const { sh_->exec->idle(); }

}  // namespace rtc::loopback
