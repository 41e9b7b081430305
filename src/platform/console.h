// The console: its window title, its output and its control events (interrupt, close, log-off,
// shut-down).
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Windows: SetConsoleTitleW and the UTF-8 output code page. Elsewhere: the terminal title
// escape, written only when `fd` is a terminal. Failures are ignored.
void setConsoleTitle(const std::string& title, int fd);

// Writes UTF-8 text to a file descriptor (1 standard output, 2 standard error), the whole text
// in as few writes as the system allows. Windows: a console gets the text as UTF-16 through
// WriteConsoleW; a redirected handle (file, pipe) gets the UTF-8 bytes through WriteFile.
// Elsewhere: write(2). Failures end the write silently.
void writeConsole(int fd, std::string_view text);

// Registers for console control events (call once, early). Windows: the console control
// handler. Linux: SIGINT, SIGTERM and SIGHUP; SIGPIPE is ignored, so that writing to an output
// that went away fails instead of ending the program.
void watchConsoleEvents();
// Blocks until the first console control event arrives (one event is held while nobody waits).
void waitConsoleEvent();
// Tells the control handler that the program has stopped after an event. On Windows the
// handler of a termination event (window close, log-off, shut-down) waits for this before it
// returns, since the system ends the process when it does. Elsewhere nothing.
void consoleEventDone();

}  // namespace platform
