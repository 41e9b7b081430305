// The process-wide logger. Quiet (a discarding sink) until the programs enable it for the `v`
// option; then every line goes to standard error with a local "YYYY/MM/DD HH:MM:SS " prefix.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace util {

// Each formatted line, its line feed included, is handed to the writer in one call; calls never
// overlap. The programs pass the platform's console writer for standard error.
using LogWriter = std::function<void(std::string_view)>;
void enableLogWith(LogWriter w);  // log lines go to `w` from now on
void enableLogTo(int fd);         // the same, written as bytes to a file descriptor (tests)
void disableLog();                // back to discarding
bool logEnabled();
void logLine(std::string_view line);

template <class... Args>
void log(fmt::format_string<Args...> f, Args&&... args) {
  if (!logEnabled()) return;
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace util
