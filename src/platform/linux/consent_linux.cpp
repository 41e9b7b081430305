// The consent question on Linux: a zenity dialog on the person's display, or a prompt on the
// controlling terminal. Either way the answer is yes only when the person says so explicitly.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/consent.h"
#include "util/log.h"
#include "util/text.h"

extern char** environ;

namespace platform {
namespace {

bool haveProgram(const char* name) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string file = end > start ? p.substr(start, end - start) : std::string(".");
    file.push_back('/');
    file.append(name);
    if (access(file.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// zenity exits 0 for the OK button, which we label Yes; No, closing and errors are all no.
int zenityDialog(const std::string& title, const std::string& text) {
  std::vector<std::string> args = {
      "zenity",           "--question",     "--no-markup",       "--icon-name=dialog-warning",
      "--default-cancel", "--ok-label=Yes", "--cancel-label=No", "--title=" + title,
      "--text=" + text};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // The agent blocks its console signals in every thread and ignores SIGPIPE; the dialog must
  // inherit neither.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, pipe;
  sigemptyset(&none);
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipe);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  int rc = posix_spawnp(&pid, "zenity", &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return 0;
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return (WIFEXITED(st) && WEXITSTATUS(st) == 0) ? kIDYes : kIDNo;
}

std::mutex ttyMu;  // one terminal question at a time

int terminalPrompt(const std::string& title, const std::string& text) {
  std::lock_guard lk(ttyMu);
  int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return 0;
  // The dialog text ends with its question; on the terminal the question carries the choices.
  std::string body = text;
  const std::string q = "Allow access?";
  if (body.size() >= q.size() && body.compare(body.size() - q.size(), q.size(), q) == 0)
    body.erase(body.size() - q.size());
  std::string out = "\n" + title + "\n\n" + body + "Allow access? [y/N] ";
  if (write(fd, out.data(), out.size()) < 0) {
    close(fd);
    return 0;
  }
  std::string line;
  char c;
  for (;;) {
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n' || c == '\r') break;
    if (line.size() < 64) line.push_back(c);
  }
  close(fd);
  std::string a = util::toLowerASCII(util::trimSpace(line));
  return (a == "y" || a == "yes") ? kIDYes : kIDNo;
}

}  // namespace

int messageBox(const std::string& title, const std::string& text, unsigned /*flags*/) {
  const char* how = std::getenv("ORVANE_CONSENT");
  std::string mode = how ? how : "";
  const char* display = std::getenv("DISPLAY");
  bool canDialog = display && *display && haveProgram("zenity");
  if (mode == "console") return terminalPrompt(title, text);
  if (mode == "dialog") return canDialog ? zenityDialog(title, text) : 0;
  if (canDialog) return zenityDialog(title, text);
  return terminalPrompt(title, text);
}

}  // namespace platform
