// Our WebRTC interface: exactly what the session, video and tools code use, nothing more.
// Implementations: the GStreamer webrtcbin stack (newPeerConnection) and an in-process
// loopback pair for tests (rtc/loopback.h). No GStreamer or GLib type appears here.
//
// Threads: every callback runs on a thread of the implementation. Callbacks must not block
// for long and must not call close() of their own peer connection synchronously.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/event.h"
#include "util/result.h"

namespace rtc {

// One entry of a W3C RTCIceServer list.
struct IceServer {
  std::vector<std::string> urls;  // stun:, turn:, turns: (with ?transport=udp|tcp)
  std::string username;
  std::string credential;
  std::string credentialType;
};

enum class TransportPolicy { All, Relay };

struct Configuration {
  std::vector<IceServer> iceServers;
  TransportPolicy policy = TransportPolicy::All;
  // How long host names in the ICE server URLs may take to resolve, all of them together.
  std::chrono::nanoseconds resolveTimeout = std::chrono::seconds(5);
};

// W3C RTCIceCandidateInit.
struct IceCandidate {
  std::string candidate;
  std::optional<std::string> sdpMid;
  std::optional<std::uint16_t> sdpMLineIndex;
  std::optional<std::string> usernameFragment;
};

// W3C RTCSessionDescriptionInit.
struct SessionDescription {
  std::string type;  // "offer", "pranswer", "answer", "rollback"
  std::string sdp;
};

enum class PeerState { New, Connecting, Connected, Disconnected, Failed, Closed };
// "new", "connecting", "connected", "disconnected", "failed", "closed"
const char* stateName(PeerState s);

enum class ChannelState { Connecting, Open, Closing, Closed };

// Message sizes on data channels (the GStreamer 1.22 stack).
//
// Receiving: a message of up to kMaxIncomingMessage bytes reaches onMessage whole. Once an
// incomplete message passes 65,536 bytes the stack's SCTP layer starts partial delivery, and the
// pieces arrive as separate messages with nothing that marks them as pieces (the end-of-record
// flag is dropped inside the stack; no property, SDP attribute or environment setting moves the
// point). On JSON channels each piece fails to decode and is dropped as bad input. Our viewer
// keeps every message it sends at or below this size.
//
// Sending: up to sdp::kMaxMessageSize (262,144) bytes, the size our answer announces; webrtcbin
// takes its send limit from there, so it cannot be lowered to the receive limit without also
// refusing our own download chunks. A peer that announces less (aiortc: 65,536; no announcement
// means the same) would drop larger messages unseen, so maxMessageSize() says what it takes and
// our channel refuses more. A larger send fails with an error, nothing is sent and the channel
// stays open.
inline constexpr std::size_t kMaxIncomingMessage = 65536;
// The most our stack sends in one message (what our answers announce, sdp::kMaxMessageSize).
inline constexpr std::size_t kMaxOutgoingMessage = 262144;

class DataChannel {
 public:
  virtual ~DataChannel() = default;

  virtual std::string label() const = 0;
  virtual ChannelState readyState() const = 0;
  // Bytes queued for sending and not yet handed to the transport.
  virtual std::uint64_t bufferedAmount() const = 0;

  // The largest message the peer accepts: its a=max-message-size (65,536 when it announces
  // none), never more than kMaxOutgoingMessage. A larger send fails and sends nothing: a peer
  // would otherwise drop it without a word.
  virtual std::size_t maxMessageSize() const { return kMaxOutgoingMessage; }

  virtual util::Status sendText(std::string_view text) = 0;
  virtual util::Status sendBinary(std::string_view bytes) = 0;
  virtual void close() = 0;

  // Registering onOpen on a channel that is already open calls it at once (on another thread).
  virtual void onOpen(std::function<void()> fn) = 0;
  // Message bytes and whether they came as text.
  virtual void onMessage(std::function<void(std::string data, bool isText)> fn) = 0;
  virtual void onClose(std::function<void()> fn) = 0;
};

using DataChannelPtr = std::shared_ptr<DataChannel>;

// One parsed RTCP packet received for the video track.
struct RtcpPacket {
  // ReceiverEstimate: the receiver's estimate of the bit rate the path carries (REMB);
  // Nack: packets the receiver asks to have sent again (RFC 4585 generic NACK).
  enum class Kind { ReceiverReport, PictureLoss, FullIntra, ReceiverEstimate, Nack, Other };
  Kind kind = Kind::Other;
  // For receiver reports (and sender reports carrying report blocks): each block's fraction
  // lost, in 1/256 units.
  std::vector<std::uint8_t> fractionLost;
  // ReceiverEstimate: bits per second. Nack: the number of packets asked for.
  std::uint64_t value = 0;
  // Report blocks: the shortest round trip they tell of (from the last sender report they
  // saw), in microseconds, -1 when none does; and how long ago that sender report was sent.
  std::int64_t roundTripUs = -1;
  std::int64_t reportAgeUs = 0;
  // Each block's last-sender-report and delay-since fields (1/65,536 s), for the round trip.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> senderReportTimes{};
};

class VideoTrack {
 public:
  virtual ~VideoTrack() = default;
  virtual std::string id() const = 0;
  virtual std::string streamId() const = 0;
  virtual std::string mimeType() const = 0;  // "video/H264"

  // One whole Annex B access unit and how long it is shown.
  virtual util::Status writeSample(std::string_view annexB, std::chrono::nanoseconds duration) = 0;

  // What the path carries now, by the receiver's estimate (bits per second; 0 for unknown).
  // The track's packets, retransmissions included, leave at that rate: a large picture is
  // spread out instead of arriving at the path's queue in one burst, and a retransmission goes
  // only while the packets waiting are not late already.
  virtual void setPathRate(std::int64_t bitsPerSecond) { (void)bitsPerSecond; }

  // The packets are paced at that rate: how long those written so far still take to leave. A
  // picture written now would wait that long before its first packet goes.
  virtual std::chrono::nanoseconds sendBacklog() const { return std::chrono::nanoseconds(0); }

  // Waits for the next batch of RTCP packets for this track's sender; fails once the
  // connection is closed. `cancel` (if given) ends the wait with an error as well.
  virtual util::Result<std::vector<RtcpPacket>> readRTCP(const util::Event* cancel = nullptr) = 0;
};

using VideoTrackPtr = std::shared_ptr<VideoTrack>;

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  // Registered before the remote description is set.
  virtual void onLocalCandidate(std::function<void(const IceCandidate&)> fn) = 0;
  virtual void onStateChange(std::function<void(PeerState)> fn) = 0;
  virtual void onDataChannel(std::function<void(DataChannelPtr)> fn) = 0;

  virtual util::Status setRemoteDescription(const SessionDescription& d) = 0;
  virtual util::Status addRemoteCandidate(const IceCandidate& c) = 0;
  virtual util::Result<SessionDescription> createAnswer() = 0;
  virtual util::Status setLocalDescription(const SessionDescription& d) = 0;
  virtual std::optional<SessionDescription> localDescription() const = 0;

  // Adds a send-only H.264 track; only after the offer is set and before the answer.
  virtual util::Result<VideoTrackPtr> addH264Track(const std::string& trackId,
                                                   const std::string& streamId) = 0;

  // Ends the connection, its data channels and media; safe more than once, from any thread.
  virtual void close() = 0;
};

using PeerConnectionPtr = std::shared_ptr<PeerConnection>;

// The real stack (GStreamer webrtcbin). The environment variable ORVANE_RTC_LOCAL_ADDR, when
// set to a comma-separated list of IP literals (e.g. "127.0.0.1"), makes the ICE agent gather
// host candidates on those addresses only; tests use it to stay on loopback.
util::Result<PeerConnectionPtr> newPeerConnection(const Configuration& cfg);

}  // namespace rtc
