// One technician session: its signalling with the viewer through the server, its peer
// connection, the routing of the viewer's data channels, and the input channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rtc/rtc.h"
#include "session/wiring.h"
#include "tools/policy.h"
#include "util/event.h"
#include "util/json.h"
#include "util/result.h"
#include "video/context.h"

namespace session {

struct Timing {
  std::chrono::nanoseconds iceWait = std::chrono::seconds(30);
  std::chrono::nanoseconds clipPoll = std::chrono::milliseconds(700);
  // Resolving the host names of the ICE servers, all of them together.
  std::chrono::nanoseconds resolveTimeout = std::chrono::seconds(5);
};

using PeerFactory = std::function<util::Result<rtc::PeerConnectionPtr>(const rtc::Configuration&)>;

// What a session needs of the agent that owns it.
class Owner {
 public:
  virtual ~Owner() = default;
  virtual void send(const util::Json& msg) = 0;
  virtual void status(const std::string& text) = 0;
  virtual void endSession(const std::string& id, bool sendEnd) = 0;
  virtual const std::string& mode() const = 0;
  virtual const std::string& level() const = 0;
};

// Decodes a W3C RTCIceServer list; nullopt when an entry has the wrong shape.
std::optional<std::vector<rtc::IceServer>> decodeIceServers(const util::Json& list);

class Session : public std::enable_shared_from_this<Session> {
 public:
  struct Options {
    tools::Policy policy;
    bool relayOnly = false;
    PeerFactory peerFactory;  // defaults to the real stack
    Timing timing;
    std::optional<Hooks> hooks;  // defaults to the real modules
  };

  // Creates the session and starts its signalling loop on a task of its own.
  static std::shared_ptr<Session> newSession(std::shared_ptr<Owner> owner, std::string id,
                                             std::string from, Options opts);
  ~Session();

  const std::string& id() const { return id_; }
  const std::string& from() const { return from_; }
  const tools::Policy& policy() const { return policy_; }
  bool relayOnly() const { return relayOnly_; }

  // The server's ICE list; only the first call counts.
  void setICE(std::vector<rtc::IceServer> servers);
  // Queues a signal payload, waiting while 64 are queued; false once the session is closed.
  bool pushSignal(util::Json data);
  // Tears the session down; only the first call acts.
  void close();
  const util::Event& closed() const { return closed_; }

  // The viewer's messages on "input", one at a time in arrival order.
  void handleInput(const std::string& bytes);
  // Writes one JSON message to the viewer on "input" (dropped when it is not open).
  void sendInput(const util::Json& msg);
  void sendInfo();

  // For tests and the screen loops.
  video::SessionLink videoLink();
  video::Settings settings();
  std::uint32_t lastClip();

 private:
  Session(std::shared_ptr<Owner> owner, std::string id, std::string from, Options opts);
  void signalLoop();
  void onChannel(const rtc::DataChannelPtr& ch);
  void onState(rtc::PeerState s);
  void handleOffer(rtc::PeerConnection& pc, const rtc::SessionDescription& offer,
                   std::vector<rtc::IceCandidate>& pending, bool& remoteSet);

  // The agent owns its sessions; a session only refers back to it.
  const std::weak_ptr<Owner> a_;
  std::shared_ptr<Owner> owner() const { return a_.lock(); }
  const std::string id_;
  const std::string from_;
  const tools::Policy policy_;
  const bool relayOnly_;
  const PeerFactory peerFactory_;
  const Timing timing_;
  const Hooks hooks_;

  util::Chan<util::Json> signals_{64};
  util::Chan<std::vector<rtc::IceServer>> iceCh_{1};
  std::once_flag iceOnce_;

  std::mutex mu_;
  rtc::PeerConnectionPtr pc_;
  rtc::DataChannelPtr screen_;
  rtc::DataChannelPtr input_;
  video::Settings v_;
  std::uint32_t lastClip_ = 0;

  // Held while a viewer message acts on the desktop; taken by close() after `closed`.
  std::mutex injectMu_;
  std::once_flag closeOnce_;
  util::Event closed_;
};

}  // namespace session
