// An in-process peer connection pair for tests, without any networking. The "agent" end is an
// ordinary rtc::PeerConnection; the "viewer" end is driven by the test through Pair: it makes
// offers, opens data channels, controls how fast the agent's sends drain, hands over
// candidates, injects connection states and RTCP, makes operations fail, and sees what the
// agent wrote to its track.
//
// Every agent-side callback runs on one callback thread of the pair, in order; idle() waits
// until it has nothing left to do.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/rtc.h"

namespace rtc::loopback {

class Pair;
struct Shared;
struct ChannelState_;

// A received message on the viewer side.
struct Message {
  std::string data;
  bool isText = false;
};

// The viewer's side of one data channel.
class ViewerChannel {
 public:
  std::string label() const;
  // The agent end of the channel (the object handed to onDataChannel).
  DataChannelPtr agentEnd() const;

  // Viewer -> agent; fails when the channel is not open.
  util::Status sendText(std::string_view text);
  util::Status sendBinary(std::string_view bytes);
  // Marks a channel opened with open=false as open (the agent sees onOpen).
  void open();
  // Closes from the viewer side (the agent sees onClose).
  void close();
  bool closed() const;

  // The largest message the viewer accepts (as its a=max-message-size would say; no limit by
  // default): the agent's larger sends fail, as with the real stack.
  void setMaxMessageSize(std::size_t n);

  // Agent -> viewer delivery. With auto-drain on (the default) every send by the agent is
  // delivered at once; with it off, sends wait in the agent's bufferedAmount until drained.
  void setAutoDrain(bool on);
  // Delivers queued messages in order while their total stays within `bytes` (at least the
  // first one when bytes > 0); returns the bytes delivered.
  std::uint64_t drain(std::uint64_t bytes);
  std::uint64_t drainAll();

  // Messages delivered to the viewer so far.
  std::vector<Message> received() const;
  // Waits until at least n messages were delivered; false on time-out.
  bool waitReceived(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  friend class Pair;
  explicit ViewerChannel(std::shared_ptr<ChannelState_> st) : st_(std::move(st)) {}
  std::shared_ptr<ChannelState_> st_;
};

using ViewerChannelPtr = std::shared_ptr<ViewerChannel>;

// One sample written to the agent's track.
struct Sample {
  std::string bytes;
  std::chrono::nanoseconds duration{};
};

class Pair {
 public:
  Pair();
  ~Pair();
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;

  // The agent end. Its configuration is only recorded (see configuration()).
  PeerConnectionPtr agent() const;
  // A factory in the shape of rtc::newPeerConnection that hands out this pair's agent end
  // (once; later calls fail) and records the configuration.
  util::Result<PeerConnectionPtr> create(const Configuration& cfg);
  std::optional<Configuration> configuration() const;
  // How often create() was called.
  int createCount() const;

  // A viewer offer with a data-channel section and, when `video`, an H.264 video section
  // (with rtpmap and fmtp lines for payload types 102 and 127).
  SessionDescription makeOffer(bool video) const;

  // Opens a channel with this label from the viewer side; the agent's onDataChannel sees it.
  // With open=false it arrives in the connecting state and opens on ViewerChannel::open().
  ViewerChannelPtr openChannel(const std::string& label, bool open = true);

  // The stack finds a local candidate: the agent's onLocalCandidate sees it.
  void emitLocalCandidate(const IceCandidate& c);
  // The connection changes state: the agent's onStateChange sees it.
  void injectState(PeerState s);
  // RTCP from the viewer for the agent's track (either parsed or as raw bytes).
  void injectRtcp(std::vector<RtcpPacket> packets);
  void injectRawRtcp(std::string_view bytes);

  // The next call of this operation on the agent end fails with `error`.
  void failNextSetRemote(std::string error);
  void failNextCreateAnswer(std::string error);
  void failNextSetLocal(std::string error);
  void failNextAddTrack(std::string error);

  // What the agent end was asked to do, in order: "setRemote:<type>",
  // "candidate:<candidate>", "createAnswer", "setLocal:<type>", "addTrack:<id>/<stream>",
  // "close". Failed calls are recorded too, with ":failed" appended.
  std::vector<std::string> calls() const;
  // Remote candidates added to the agent end, in order.
  std::vector<IceCandidate> remoteCandidates() const;
  // Local candidates the agent end announced, in order.

  // Samples written to the agent's track.
  std::vector<Sample> samples() const;
  bool waitSamples(std::size_t n, std::chrono::milliseconds timeout) const;
  // Whether the agent end has a track, and the track itself.
  VideoTrackPtr track() const;

  bool agentClosed() const;
  // Waits until the callback thread has run everything queued so far.
  void idle() const;

 private:
  std::shared_ptr<Shared> sh_;
};

}  // namespace rtc::loopback
