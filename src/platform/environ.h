// The process environment in UTF-8 (UTF-16 at the Windows edge), and removing variables from
// it, so that child processes (scripts, shells) do not inherit them.
#pragma once

#include <string>

namespace platform {

// The variable's value, or "" when it is unset.
std::string getEnv(const char* name);

void unsetEnv(const char* name);

}  // namespace platform
