// Removing variables from the process environment, so that child processes (scripts, shells)
// do not inherit them.
#pragma once

namespace platform {

void unsetEnv(const char* name);

}  // namespace platform
