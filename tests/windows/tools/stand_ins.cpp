// Stand-ins for the host facts and the system-account test while the platform library has no
// Windows version of them (CMakeLists.txt adds this file only then). These tests do not look
// at them: "info" reads the host name, and pushed files run as a user, not as LocalSystem.
#include <string>

#include "platform/desktop.h"
#include "platform/host.h"

namespace platform {

#ifndef ORVANE_HAVE_HOST
std::string hostName() { return "wine"; }
std::string osArch() { return "windows/amd64"; }
std::string osName() { return "windows"; }
std::string executablePath() { return ""; }
#endif
#ifndef ORVANE_HAVE_DESKTOP
bool isSystemAccount() { return false; }
#endif

}  // namespace platform
