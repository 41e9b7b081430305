// Changes to the process environment: removing variables so that child processes (scripts,
// shells) do not inherit them, and setting the agent's own switches (ORVANE_NO_HW).
#pragma once

namespace platform {

void unsetEnv(const char* name);

// Sets name to value (UTF-8) for this process and the children it starts.
void setEnv(const char* name, const char* value);

}  // namespace platform
