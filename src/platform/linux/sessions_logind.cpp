// The person's session on Linux: logind's active session on seat0 (sd-login) when it is an X11
// session with a display, else a greeter's display on seat0; the X authority from the display's
// X server (its -auth file, which lets root in) or from a process of the session. The worker
// is this program, spawned with DISPLAY and XAUTHORITY for that display. Where logind manages no
// seat0 (no systemd as init, a container) the display of the service's own environment stands
// for the session.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/linux/spawn_posix.h"
#include "platform/linux/x_authority.h"
#include "platform/sessions.h"

extern char** environ;

namespace platform {
namespace {

std::string errText(int e) { return std::strerror(e < 0 ? -e : e); }

// A text that sd-login allocated, freed on scope exit.
struct SdText {
  char* p = nullptr;
  ~SdText() { std::free(p); }
  std::string str() const { return p ? p : ""; }
};

std::string userName(uid_t uid) {
  passwd pw{};
  passwd* res = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res) return res->pw_name;
  return std::to_string(uid);
}

// The session `s` when it is an X11 session with a display.
std::optional<ConsoleSession> x11Session(const std::string& s) {
  SdText type, display, klass;
  if (sd_session_get_type(s.c_str(), &type.p) < 0 || type.str() != "x11") return std::nullopt;
  if (sd_session_get_display(s.c_str(), &display.p) < 0 || display.str().empty())
    return std::nullopt;
  ConsoleSession cs;
  cs.id = s;
  cs.display = display.str();
  uid_t uid = 0;
  bool greeter = sd_session_get_class(s.c_str(), &klass.p) >= 0 && klass.str() == "greeter";
  if (!greeter && sd_session_get_uid(s.c_str(), &uid) >= 0) cs.user = userName(uid);
  cs.xauthority = findXAuthority("/proc", cs.display, [&s](int pid) {
    SdText ps;
    return sd_pid_get_session(pid, &ps.p) >= 0 && ps.str() == s;
  });
  return cs;
}

// One line from `fd` through `buf` (without its line feed); false at the end.
bool readLineFd(int fd, std::string& buf, std::string* line) {
  for (;;) {
    if (auto nl = buf.find('\n'); nl != std::string::npos) {
      *line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return true;
    }
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

// Writes `line` and a line feed; the system's error text on failure.
util::Status writeLineFd(int fd, const std::string& line) {
  std::string data = line + "\n";
  std::size_t at = 0;
  while (at < data.size()) {
    ssize_t n = ::write(fd, data.data() + at, data.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return util::fail(errText(errno));
    at += static_cast<std::size_t>(n);
  }
  return util::ok();
}

class LinuxWorker final : public SessionWorker {
 public:
  LinuxWorker(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  ~LinuxWorker() override {
    closeInput();
    if (out_ >= 0) ::close(out_);
  }

  std::int64_t pid() const override { return pid_; }

  util::Status writeLine(const std::string& line) override {
    std::lock_guard lk(mu_);
    if (in_ < 0) return util::fail("the worker's input is closed");
    return writeLineFd(in_, line);
  }

  util::Result<std::string> readLine() override {
    std::string line;
    if (!readLineFd(out_, buf_, &line)) return util::fail("end of the worker's output");
    return line;
  }

  void closeInput() override {
    std::lock_guard lk(mu_);
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  std::optional<int> waitExit(util::Duration limit) override {
    auto end = util::Clock::now() + limit;
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (reaped_) return code_;
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_ || (r < 0 && errno == ECHILD)) {
          reaped_ = true;
          code_ = r == pid_ && WIFEXITED(st) ? WEXITSTATUS(st) : kWorkerKilled;
          return code_;
        }
      }
      if (util::Clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void kill() override {
    std::lock_guard lk(mu_);
    if (!reaped_) ::kill(pid_, SIGKILL);  // unreaped: the id is still our child's
  }

 private:
  const pid_t pid_;
  std::mutex mu_;
  int in_;
  const int out_;
  std::string buf_;  // reader only
  bool reaped_ = false;
  int code_ = 0;
};

class LogindHost final : public SessionHost {
 public:
  ~LogindHost() override {
    done_ = true;
    if (watcher_.joinable()) watcher_.join();
  }

  std::optional<ConsoleSession> activeSession() override {
    if (!logindSeat()) return fromEnvironment();
    SdText active;
    if (sd_seat_get_active("seat0", &active.p, nullptr) >= 0)
      if (auto s = x11Session(active.str())) return s;
    // Nobody's graphical session is active: a greeter's display, if one is up.
    char** list = nullptr;
    int n = sd_seat_get_sessions("seat0", &list, nullptr, nullptr);
    std::optional<ConsoleSession> found;
    for (int i = 0; i < n; i++) {
      SdText klass;
      if (!found && sd_session_get_class(list[i], &klass.p) >= 0 && klass.str() == "greeter")
        found = x11Session(list[i]);
      std::free(list[i]);
    }
    std::free(list);
    return found;
  }

  util::Result<std::unique_ptr<SessionWorker>> startWorker(const std::string& program,
                                                           const ConsoleSession& session,
                                                           bool verbose) override {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return util::fail(errText(errno));
    if (pipe2(out, O_CLOEXEC) != 0) {
      int e = errno;
      ::close(in[0]);
      ::close(in[1]);
      return util::fail(errText(e));
    }
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
      std::string kv = *e;
      if (kv.rfind("DISPLAY=", 0) != 0 && kv.rfind("XAUTHORITY=", 0) != 0) env.push_back(kv);
    }
    env.push_back("DISPLAY=" + session.display);
    if (!session.xauthority.empty()) env.push_back("XAUTHORITY=" + session.xauthority);
    std::vector<char*> envp = posix::cStrings(env);
    std::vector<std::string> args{program, kSessionWorkerArg};
    if (verbose) args.push_back("-v");
    std::vector<char*> argv = posix::cStrings(args);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix::defaultSignals(attr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      ::close(in[1]);
      ::close(out[0]);
      return util::fail(errText(rc));
    }
    return std::unique_ptr<SessionWorker>(std::make_unique<LinuxWorker>(pid, in[1], out[0]));
  }

  void watch(std::function<void(SessionChange)> changed) override {
    if (!logindSeat()) return;
    sd_login_monitor* m = nullptr;
    if (sd_login_monitor_new(nullptr, &m) < 0) return;
    watcher_ = std::thread([this, m, changed = std::move(changed)] {
      while (!done_) {
        pollfd p{sd_login_monitor_get_fd(m), static_cast<short>(sd_login_monitor_get_events(m)), 0};
        if (poll(&p, 1, 500) > 0) {
          sd_login_monitor_flush(m);
          changed(SessionChange::Other);
        }
      }
      sd_login_monitor_unref(m);
    });
  }

  void sendSecureAttention(const ConsoleSession&) override {}

 private:
  // Whether logind manages seat0 here (not so without systemd, or on a machine without seats).
  static bool logindSeat() {
    if (sd_booted() <= 0) return false;
    char** seats = nullptr;
    int n = sd_get_seats(&seats);
    bool found = false;
    for (int i = 0; i < n; i++) {
      found = found || std::strcmp(seats[i], "seat0") == 0;
      std::free(seats[i]);
    }
    std::free(seats);
    return found;
  }

  static std::optional<ConsoleSession> fromEnvironment() {
    const char* d = std::getenv("DISPLAY");
    if (!d || !*d) return std::nullopt;
    const char* x = std::getenv("XAUTHORITY");
    return ConsoleSession{.id = d, .user = "", .display = d, .xauthority = x ? x : ""};
  }

  std::atomic<bool> done_{false};
  std::thread watcher_;
};

}  // namespace

std::unique_ptr<SessionHost> systemSessionHost() { return std::make_unique<LogindHost>(); }

WorkerChannel& WorkerChannel::open() {
  static WorkerChannel ch;
  // Our children (shells, scripts) must not inherit the service's channel.
  fcntl(0, F_SETFD, FD_CLOEXEC);
  fcntl(1, F_SETFD, FD_CLOEXEC);
  return ch;
}

util::Result<std::string> WorkerChannel::readLine() {
  std::string line;
  if (!readLineFd(0, buffered_, &line)) return util::fail("the service closed the channel");
  return line;
}

void WorkerChannel::writeLine(const std::string& line) {
  std::lock_guard lk(writeMu_);
  (void)writeLineFd(1, line);
}

}  // namespace platform
