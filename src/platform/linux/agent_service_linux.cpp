// Linux runs the unattended agent from a systemd unit that a package installs; the program
// itself registers nothing.
#include "platform/agent_service.h"

#include <unistd.h>

#include <climits>

namespace platform {
namespace {
const char* kUnavailable = "system services are installed by the package on this system";
}

util::Status installAgentService(const std::string&, const AgentIdentity&) {
  return util::fail(kUnavailable);
}

util::Status uninstallAgentService(bool* wasInstalled, util::Duration, bool* filesLater) {
  if (wasInstalled) *wasInstalled = false;
  if (filesLater) *filesLater = false;
  return util::fail(kUnavailable);
}

util::Result<AgentIdentity> loadAgentIdentity() { return util::fail(kUnavailable); }

util::Result<std::string> programPath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0) return util::fail("program path unknown");
  return std::string(buf, static_cast<std::size_t>(n));
}

util::Result<int> runAsService(std::function<int(const util::Event&)>) {
  return util::fail(kUnavailable);
}

}  // namespace platform
