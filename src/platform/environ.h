// Changing the process environment: variables set for the rest of the process (and inherited by
// child processes), or removed so that child processes (scripts, shells) do not inherit them.
#pragma once

namespace platform {

// Sets (or replaces) a variable; name and value are UTF-8.
void setEnv(const char* name, const char* value);
void unsetEnv(const char* name);

}  // namespace platform
