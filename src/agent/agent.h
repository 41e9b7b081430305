// The agent: its one WebSocket link to the support server (dial, keep-alive, read loop with
// back-off), the server message catalogue, consent, and the registry of technician sessions.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "rtc/rtc.h"
#include "session/session.h"
#include "util/event.h"
#include "util/json.h"
#include "util/result.h"

namespace agent {

using Mode = std::string;  // "attended" or "unattended", always compared exactly
inline const Mode kAttended = "attended";
inline const Mode kUnattended = "unattended";

struct Config {
  std::string Server;
  agent::Mode Mode;  // NOLINT: the field carries its type's name
  std::string DeviceID;
  std::string Secret;
  std::string Level;
  std::function<void(const std::string&)> OnCode;
  std::function<void(const std::string&)> OnStatus;
  std::function<void()> OnRevoked;
  std::function<bool(const std::string& name, const std::string& email)> Consent;
  std::function<void(const std::string&)> Notify;
};

// Durations of the link; tests shrink them.
struct Timing {
  std::chrono::nanoseconds backoffStart = std::chrono::seconds(1);
  std::chrono::nanoseconds backoffCap = std::chrono::seconds(30);  // doubled while below this
  std::chrono::nanoseconds handshake = std::chrono::seconds(15);
  std::chrono::nanoseconds ping = std::chrono::seconds(20);
  std::chrono::nanoseconds readDeadline = std::chrono::seconds(90);
  std::chrono::nanoseconds writeDeadline = std::chrono::seconds(10);
  session::Timing session;
};

// The WebSocket URL for a server base URL and the link's query values.
std::string buildWsURL(const std::string& server, const std::string& mode, const std::string& host,
                       const std::string& os, const std::string& level, const std::string& device,
                       const std::string& secret);

// "device removed from account": the server removed this device; compared by identity.
const util::Error& errDeviceRemoved();

class WsConn;
struct InMsg;  // a decoded server message

class Agent : public session::Owner, public std::enable_shared_from_this<Agent> {
 public:
  static std::shared_ptr<Agent> create(Config cfg, Timing timing = {});
  ~Agent() override;

  // The connection loop; blocks until Stop or until the device is revoked.
  void Run();
  // One connection from dial to end; always returns why it ended.
  util::Status runOnce();
  std::string wsURL() const;
  void Stop();

  // session::Owner
  void send(const util::Json& msg) override;
  void status(const std::string& text) override;
  void endSession(const std::string& id, bool sendEnd) override;
  const std::string& mode() const override { return cfg_.Mode; }
  const std::string& level() const override { return cfg_.Level; }

  void endAll();

  // Dispatches one server message (a message that does not decode is ignored); true for
  // "revoked", which the read loop itself acts on.
  bool dispatch(const std::string& text);

  const Config& cfg() const { return cfg_; }
  // Where sessions get their peer connections (the real stack unless a test replaces it).
  void setPeerFactory(session::PeerFactory f) { peerFactory_ = std::move(f); }
  // What sessions use of the screen, input, tools and files modules (tests replace them).
  void setSessionHooks(session::Hooks h) { hooks_ = std::move(h); }
  std::size_t sessionCount();
  std::shared_ptr<session::Session> findSession(const std::string& id);

 private:
  Agent(Config cfg, Timing timing);
  // Decides, registers and answers one connection request (runs on a task of its own).
  void handleRequest(const InMsg& m);

  const Config cfg_;
  const Timing timing_;
  session::PeerFactory peerFactory_;
  std::optional<session::Hooks> hooks_;

  std::mutex wsMu_;
  std::shared_ptr<WsConn> ws_;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<session::Session>> sessions_;

  util::Event stop_;
};

// The consent dialog: "<name> wants to view and control this computer. ..." with Yes/No.
bool AskConsent(const std::string& name, const std::string& email);
// The dialog's text for a display name and e-mail (exposed for tests).
std::string consentText(const std::string& name, const std::string& email);
inline const char* kConsentTitle = "Orvane \xE2\x80\x94 connection request";
constexpr unsigned kConsentFlags = 0x00051134;

}  // namespace agent
