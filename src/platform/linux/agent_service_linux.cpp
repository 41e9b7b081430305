// Linux runs the enrolled device's service from a systemd unit that a package installs; the
// program itself registers nothing. The unit's environment file (readable by root only) holds
// the identity, and SIGTERM stops the service.
#include "platform/agent_service.h"

#include <unistd.h>

#include <climits>

#include "platform/console.h"
#include "platform/environ.h"
#include "util/thread.h"

namespace platform {
namespace {
const char* kUnavailable = "system services are installed by the package on this system";

// Read and removed, so that the workers' scripts and shells do not inherit it.
std::string takeEnv(const char* name) {
  std::string s = getEnv(name);
  unsetEnv(name);
  return s;
}
}  // namespace

util::Status installAgentService(const std::string&, const AgentIdentity&) {
  return util::fail(kUnavailable);
}

util::Status uninstallAgentService(bool* wasInstalled, util::Duration, bool* filesLater) {
  if (wasInstalled) *wasInstalled = false;
  if (filesLater) *filesLater = false;
  return util::fail(kUnavailable);
}

util::Result<AgentIdentity> loadAgentIdentity() {
  AgentIdentity id;
  id.device = takeEnv("ORVANE_DEVICE_ID");
  id.secret = takeEnv("ORVANE_DEVICE_SECRET");
  id.server = getEnv("ORVANE_SERVER");
  id.level = getEnv("ORVANE_LEVEL");
  if (id.device.empty() || id.secret.empty()) return util::fail("no device identity stored");
  return id;
}

util::Result<std::string> programPath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0) return util::fail("program path unknown");
  return std::string(buf, static_cast<std::size_t>(n));
}

util::Result<int> runAsService(std::function<int(const util::Event&)> body) {
  watchConsoleEvents();  // SIGTERM from the service manager, SIGINT by hand
  static util::Event stop;
  if (auto st = util::startDetached([] {
        waitConsoleEvent();
        stop.raise();
      });
      !st)
    return util::fail(st.error());
  return body(stop);
}

}  // namespace platform
