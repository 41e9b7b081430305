// The console: its window title and its control events (interrupt, close, log-off, shut-down).
#pragma once

#include <string>

namespace platform {

// Windows: SetConsoleTitleW and the UTF-8 output code page. Elsewhere: the terminal title
// escape, written only when `fd` is a terminal. Failures are ignored.
void setConsoleTitle(const std::string& title, int fd);

// Registers for console control events (call once, early). Windows: the console control
// handler. Linux: SIGINT, SIGTERM and SIGHUP; SIGPIPE is ignored, so that writing to an output
// that went away fails instead of ending the program.
void watchConsoleEvents();
// Blocks until the first console control event arrives.
void waitConsoleEvent();

}  // namespace platform
