// Facts about this computer that the agent reports.
#pragma once

#include <string>

namespace platform {

// The computer's host name (empty when it cannot be read).
std::string hostName();
// "windows/amd64" on Windows; elsewhere the true system and architecture ("linux/amd64").
std::string osArch();
// "windows" on Windows; elsewhere the true system name ("linux").
std::string osName();
// The running executable's full path (empty when it cannot be determined).
std::string executablePath();

}  // namespace platform
