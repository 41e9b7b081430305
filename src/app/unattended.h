// The unattended agent's run loop, shared by the console program and the system service.
#pragma once

#include <functional>
#include <string>

#include "agent/supervisor.h"
#include "util/event.h"

namespace app {

// Exit status (and the service's own exit code) after the server removed the device.
inline constexpr int kExitRevoked = agent::kExitRevoked;

struct UnattendedSettings {
  std::string server;
  std::string device;
  std::string secret;
  std::string level;
};

// What a session worker does its own way; unset: the consent dialog of the agent core, and
// Ctrl+Alt+Del sent by this process.
struct UnattendedHooks {
  std::function<bool(const std::string& name, const std::string& email)> consent;
  std::function<void()> sendCtrlAltDel;
};

// Runs the agent unattended until `stop` is raised (returns 0) or the server removes the device
// (reports "This device was removed from its account." and returns kExitRevoked). Status lines
// go to `status`.
int runUnattended(UnattendedSettings s, std::function<void(const std::string&)> status,
                  const util::Event& stop, UnattendedHooks hooks = {});

}  // namespace app
