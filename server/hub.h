// The relay between agents and viewers: codes, sessions, devices and the admin actions.
// Transport-free: connections appear as Peers. Used from the server's one I/O thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "options.h"
#include "util/json.h"

namespace devserver {

// One WebSocket connection as the hub sees it.
class Peer {
 public:
  virtual ~Peer() = default;
  // Queues one text message; never blocks.
  virtual void send(std::string text) = 0;
  // Closes after the queued messages have gone out.
  virtual void close() = 0;
};

using PeerId = std::uint64_t;

// An answer of the admin and brand endpoints.
struct Reply {
  int status = 200;
  util::Json body;
};

class Hub {
 public:
  Hub(std::map<std::string, Brand> brands, util::Json ice, std::map<std::string, Device> devices);

  // Whether an agent with these query values may connect (false means HTTP 403).
  bool agentAllowed(std::string_view mode, std::string_view device, std::string_view secret) const;
  // Registers a connected agent and greets it; nullopt when it is no longer allowed.
  std::optional<PeerId> agentJoined(std::shared_ptr<Peer> peer, std::string mode,
                                    std::string device, std::string_view secret);
  void agentMessage(PeerId id, std::string_view text);
  void agentLeft(PeerId id);

  PeerId viewerJoined(std::shared_ptr<Peer> peer);
  void viewerMessage(PeerId id, std::string_view text);
  void viewerLeft(PeerId id);

  // Sends every agent a message it ignores, so that its link stays up.
  void keepalive();

  Reply brand(const std::string& slug) const;
  Reply exec(const std::string& device, std::string_view body);
  Reply wol(const std::string& device, std::string_view body);
  Reply revoke(const std::string& device);
  Reply messages(const std::string& device) const;

  // For tests and logs.
  std::size_t agentCount() const { return agents_.size(); }
  std::size_t sessionCount() const { return sessions_.size(); }

 private:
  struct Agent {
    std::shared_ptr<Peer> peer;
    std::string code;    // attended agents
    std::string device;  // unattended agents
    std::set<std::string> sessions;
  };
  struct Viewer {
    std::shared_ptr<Peer> peer;
    std::string session;
  };
  struct Session {
    PeerId agent = 0;
    PeerId viewer = 0;
    bool accepted = false;
  };

  void sendTo(const std::shared_ptr<Peer>& peer, const util::Json& msg);
  std::string newCode() const;
  std::string newSessionId() const;
  // Forgets a session; tells the agent ("ended") and/or the viewer ("ended") as asked.
  // By value: callers pass ids that live in the records this clears.
  void dropSession(std::string id, bool tellAgent, bool tellViewer);
  void connect(PeerId viewerId, const util::Json& msg);
  Reply toDevice(const std::string& device, util::Json msg);

  std::map<std::string, Brand> brands_;
  util::Json ice_;
  std::map<std::string, Device> devices_;

  PeerId nextId_ = 1;
  std::map<PeerId, Agent> agents_;
  std::map<PeerId, Viewer> viewers_;
  std::map<std::string, Session> sessions_;
  std::map<std::string, PeerId> codes_;   // code → attended agent
  std::map<std::string, PeerId> online_;  // device id → its current connection
  std::map<std::string, std::deque<util::Json>> deviceLog_;
};

// Compares two secrets in time that depends only on their lengths.
bool sameSecret(std::string_view a, std::string_view b);

}  // namespace devserver
