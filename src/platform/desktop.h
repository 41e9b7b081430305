// The desktop thread: one long-lived thread that runs every monitor enumeration, screen capture
// and input injection, one job at a time, after attaching itself to the desktop that currently
// receives input (on X11: after making sure its display connection is alive).
#pragma once

#include <functional>

namespace platform {

// Runs `job` on the desktop thread and returns once it has run. Jobs run in the order handed
// over; a job must not call runOnDesktop itself.
void runOnDesktop(const std::function<void()>& job);

// True when the process runs as the system account (LocalSystem on Windows, uid 0 on Linux).
bool isSystemAccount();

}  // namespace platform
