#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/console.h"

namespace platform {
namespace {
sigset_t watched;
}

void setConsoleTitle(const std::string& title, int fd) {
  if (!isatty(fd)) return;
  std::string seq;
  for (char c : title)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) seq.push_back(c);
  seq = "\x1b]0;" + seq + "\x07";
  writeConsole(fd, seq);
}

void writeConsole(int fd, std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// The signals are blocked in every thread (threads started later inherit the mask) and taken
// synchronously by the waiting main thread, so no handler runs in an arbitrary thread.
// SIGPIPE is ignored: standard output going away (`| head`) is a failed write, never the end
// of the agent. Child processes get it back at its default (exec_posix, the consent dialog).
void watchConsoleEvents() {
  signal(SIGPIPE, SIG_IGN);
  sigemptyset(&watched);
  sigaddset(&watched, SIGINT);
  sigaddset(&watched, SIGTERM);
  sigaddset(&watched, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &watched, nullptr);
}

void waitConsoleEvent() {
  int sig = 0;
  while (sigwait(&watched, &sig) != 0) {
  }
}

// The signals are taken synchronously by the main thread: no handler waits for it.
void consoleEventDone() {}

}  // namespace platform
