// The unattended agent as a system service: registering it with the system, running as it when
// the system starts it, and the device identity it keeps between starts.
//
// Windows: the service "OrvaneAgent" (own process, automatic start, LocalSystem) in the service
// control manager; the identity in HKLM\SOFTWARE\Orvane\Agent, a key whose protected access list
// lets only LocalSystem and the Administrators group in. The service's command line holds no
// secret. Linux: a packaged systemd unit runs the program with kAgentServiceArg; the identity
// comes from the unit's environment file (ORVANE_DEVICE_ID, ORVANE_DEVICE_SECRET, ORVANE_SERVER,
// ORVANE_LEVEL) and SIGTERM stops it; install and uninstall are not available.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "util/event.h"
#include "util/result.h"

namespace platform {

inline constexpr const char* kAgentServiceName = "OrvaneAgent";
// The argument the service manager starts the program with.
inline constexpr const char* kAgentServiceArg = "service";

// What the service needs to connect: kept where only administrators and the system can read it.
struct AgentIdentity {
  std::string device;
  std::string secret;
  std::string server;
  std::string level;
};

// Copies `program` into the agent's protected folder (Windows: %ProgramFiles%\Orvane, writable
// only by LocalSystem and the Administrators), stores the identity, lets services generate the
// secure attention sequence, and registers the service to run that copy with kAgentServiceArg,
// then starts it. Installing again replaces the program, the identity and the command line.
util::Status installAgentService(const std::string& program, const AgentIdentity& id);
// Stops the service (waiting up to `stopWait`), removes it, puts the secure-attention-sequence
// policy back as installation found it, and deletes the stored identity and the installed
// program. Removing a service that is not installed is not an error (the rest is removed all the
// same); `wasInstalled` tells which case it was. `filesLater` tells that the program was in use
// (uninstall run from the installed copy): Windows deletes it when it next starts.
util::Status uninstallAgentService(bool* wasInstalled, util::Duration stopWait,
                                   bool* filesLater = nullptr);
// Linux: from the environment (the device and secret are removed from it); an empty server
// means the default one.
util::Result<AgentIdentity> loadAgentIdentity();

// The running program's full path.
util::Result<std::string> programPath();

// Called first thing in a process started with kAgentServiceArg: connects to the service
// manager and runs `body` as the service until it returns; `body` gets an event that is raised
// when the manager asks the service to stop (stop, shut-down). Returns body's result (0 for a
// normal stop; other values are reported to the manager as the service's own exit code), or an
// error when the process was not started by the service manager. Windows: session-change
// controls are accepted and passed on to the session host (platform/sessions.h).
util::Result<int> runAsService(std::function<int(const util::Event& stop)> body);

}  // namespace platform
