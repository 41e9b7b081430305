// The process environment in UTF-8 (UTF-16 at the Windows edge): reading variables, setting
// them for the rest of the process (and child processes), or removing them so that child
// processes (scripts, shells) do not inherit them.
#pragma once

#include <string>

namespace platform {

// The variable's value, or "" when it is unset.
std::string getEnv(const char* name);
// Sets (or replaces) a variable; name and value are UTF-8.
void setEnv(const char* name, const char* value);
void unsetEnv(const char* name);

}  // namespace platform
