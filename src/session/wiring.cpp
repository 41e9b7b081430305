// The real modules behind the session's hooks.
#include "session/wiring.h"

#include "platform/host.h"
#include "session/session.h"

namespace session {

Hooks defaultHooks(const Timing& timing) {
  Hooks h;
  h.hostName = platform::hostName;
  h.osName = platform::osName;
  h.offerWantsH264 = [](const std::string&) { return false; };
  return h;
}

}  // namespace session
