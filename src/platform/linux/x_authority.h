// Finding the X authority file of a display from the processes in a /proc tree.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace platform {

// The authority file for `display`: the X server's own -auth file (of the server started with
// the display as an argument, or of one inside the session), else XAUTHORITY of a process of
// the session whose DISPLAY is this one; empty when neither is found. `inSession` tells whether
// a process id belongs to the session. Of several session processes the lowest id counts.
std::string findXAuthority(const std::filesystem::path& proc, const std::string& display,
                           const std::function<bool(int pid)>& inSession);

}  // namespace platform
