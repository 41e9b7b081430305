// The process-wide logger. Quiet (a discarding sink) until enableLog() is called for the
// `v` option; then every line goes to standard error with a local "YYYY/MM/DD HH:MM:SS " prefix.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace util {

void enableLog();          // log lines go to standard error from now on
void enableLogTo(int fd);  // the same, to another file descriptor (tests)
void disableLog();         // back to discarding
bool logEnabled();
void logLine(std::string_view line);

template <class... Args>
void log(fmt::format_string<Args...> f, Args&&... args) {
  if (!logEnabled()) return;
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace util
