// Child processes on POSIX: posix_spawn (no code of ours runs between fork and exec, so it is
// safe in a threaded process), pipes opened close-on-exec, and every other descriptor closed
// in the child. The child leads a process group of its own so that killTree reaches whatever
// it started.
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/exec.h"
#include "platform/linux/spawn_posix.h"

extern char** environ;

namespace platform {
namespace {

std::string errText(int e) { return std::strerror(e); }

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Writes to a pipe without letting a vanished reader raise SIGPIPE for the whole process:
// the signal is blocked on this thread and a pending one we caused is taken back.
ssize_t writeNoSigpipe(int fd, const char* p, std::size_t n) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t r = ::write(fd, p, n);
  int e = errno;
  if (r < 0 && e == EPIPE && !wasPending) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return r;
}

class PosixProcess final : public Process {
 public:
  // tty: `in` and `out` are the pseudo-terminal's master side (two descriptors of it).
  PosixProcess(pid_t pid, int in, int out, int err, bool tty = false)
      : pid_(pid),
        tty_(tty),
        in_(in),
        out_(out),
        err_(err),
        quit_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  ~PosixProcess() override {
    closeFd(in_);
    closeFd(out_);
    closeFd(err_);
    closeFd(quit_);
    // Reap a child that has already ended so it leaves no zombie behind.
    std::lock_guard lk(mu_);
    if (!reaped_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) reaped_ = true;
    }
  }

  std::int64_t pid() const override { return pid_; }

  util::Result<std::size_t> read(char* buf, std::size_t n) override { return readFd(out_, buf, n); }
  util::Result<std::size_t> readErr(char* buf, std::size_t n) override {
    if (err_ < 0) return std::size_t{0};
    return readFd(err_, buf, n);
  }

  void abandonOutput() override {
    abandoned_ = true;
    if (quit_ >= 0) (void)!::eventfd_write(quit_, 1);
  }

  util::Status write(std::string_view data) override {
    std::lock_guard lk(wmu_);
    while (!data.empty()) {
      if (in_ < 0 || closing_) return util::fail(errText(EBADF));
      ssize_t r = writeNoSigpipe(in_, data.data(), data.size());
      if (r > 0) {
        data.remove_prefix(static_cast<std::size_t>(r));
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Wait for room, looking now and then whether input is being closed.
        pollfd p{in_, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      return util::fail(errText(r < 0 ? errno : EIO));
    }
    return util::ok();
  }

  void closeStdin() override {
    closing_ = true;
    std::lock_guard lk(wmu_);
    closeFd(in_);
  }

  int wait() override {
    std::lock_guard w(waitMu_);
    {
      std::lock_guard lk(mu_);
      if (reaped_) return code_;
    }
    // Wait without reaping first: until the id is marked reaped, killTree may still use it
    // without hitting a reused process id.
    siginfo_t si{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    std::lock_guard lk(mu_);
    int st = 0;
    pid_t w2;
    do {
      w2 = ::waitpid(pid_, &st, 0);
    } while (w2 < 0 && errno == EINTR);
    code_ = (w2 == pid_ && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
    reaped_ = true;
    return code_;
  }

  bool exited() const override {
    std::lock_guard lk(mu_);
    return reaped_;
  }

  util::Status resize(const TerminalSize& size) override {
    if (!tty_) return util::fail("not a terminal");
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(size.cols);
    ws.ws_row = static_cast<unsigned short>(size.rows);
    if (::ioctl(out_, TIOCSWINSZ, &ws) != 0) return util::fail(errText(errno));
    return util::ok();
  }

  util::Status killTree() override {
    std::lock_guard lk(mu_);
    if (reaped_) return util::ok();
    return platform::killTree(pid_);
  }

 private:
  util::Result<std::size_t> readFd(int fd, char* buf, std::size_t n) {
    if (fd < 0) return std::size_t{0};
    for (;;) {
      // Wait for output or for abandonOutput, whichever comes first.
      pollfd p[2] = {{fd, POLLIN, 0}, {quit_, POLLIN, 0}};
      if (abandoned_) return std::size_t{0};
      if (::poll(p, quit_ >= 0 ? 2 : 1, -1) < 0 && errno != EINTR)
        return util::fail(errText(errno));
      if (abandoned_) return std::size_t{0};
      if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
      ssize_t r = ::read(fd, buf, n);
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno == EINTR || errno == EAGAIN) continue;
      // The master side reads EIO once nothing holds the terminal open any more: the end.
      if (errno == EIO && tty_) return std::size_t{0};
      return util::fail(errText(errno));
    }
  }

  const pid_t pid_;
  const bool tty_;
  std::mutex wmu_;  // serialises writers and closeStdin
  std::atomic<bool> closing_{false};
  int in_;
  int out_;
  int err_;
  int quit_;  // an eventfd written by abandonOutput
  std::atomic<bool> abandoned_{false};
  std::mutex waitMu_;
  mutable std::mutex mu_;  // guards reaped_ and code_
  bool reaped_ = false;
  int code_ = -1;
};

struct Pipe {
  int r = -1, w = -1;
  ~Pipe() {
    closeFd(r);
    closeFd(w);
  }
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
};

}  // namespace

namespace {

// The program's path as execvp would find it, looked up before forking (the child may only make
// async-signal-safe calls).
std::string findOnPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string path = env && *env ? env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find(':', i);
    if (j == std::string::npos) j = path.size();
    std::string dir = path.substr(i, j - i);
    std::string full = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st {};
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0)
      return full;
    i = j + 1;
  }
  return {};
}

util::Result<ProcessPtr> startOnTerminal(const ProcessOptions& opts) {
  std::string path = findOnPath(opts.argv[0]);
  if (path.empty()) return util::fail(errText(ENOENT));
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "TERM=", 5) != 0) env.emplace_back(*e);
  env.emplace_back("TERM=xterm-256color");
  std::vector<char*> argv, envp;
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(opts.terminal->cols);
  ws.ws_row = static_cast<unsigned short>(opts.terminal->rows);
  // The child reports a failure before exec through this pipe; exec closes it.
  Pipe report;
  if (!report.open()) return util::fail(errText(errno));
  const char* dir = opts.workDir.empty() ? nullptr : opts.workDir.c_str();

  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return util::fail(errText(errno));
  if (pid == 0) {
    // The child: async-signal-safe calls only, up to exec.
    sigset_t none;
    sigemptyset(&none);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    int err = 0;
    if (dir && ::chdir(dir) != 0) err = errno;
    if (!err) {
      ::execve(path.c_str(), argv.data(), envp.data());
      err = errno;
    }
    (void)!::write(report.w, &err, sizeof err);
    ::_exit(127);
  }
  closeFd(report.w);
  int err = 0;
  ssize_t got;
  do {
    got = ::read(report.r, &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  if (got == static_cast<ssize_t>(sizeof err)) {
    ::close(master);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return util::fail(errText(err));
  }
  int in = ::fcntl(master, F_DUPFD_CLOEXEC, 0);
  if (in < 0) {
    int e = errno;
    ::close(master);
    (void)killTree(pid);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return util::fail(errText(e));
  }
  // Non-blocking for the writer; the reader waits in poll and takes EAGAIN as "again".
  ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
  return ProcessPtr(std::make_shared<PosixProcess>(pid, in, master, -1, true));
}

}  // namespace

util::Result<ProcessPtr> startProcess(const ProcessOptions& opts) {
  if (opts.argv.empty() || opts.argv[0].empty()) return util::fail(errText(ENOENT));
  if (opts.terminal) return startOnTerminal(opts);
  Pipe in, out, err;
  if ((opts.pipeStdin && !in.open()) || !out.open() || (!opts.mergeStderr && !err.open()))
    return util::fail(errText(errno));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (opts.pipeStdin)
    posix_spawn_file_actions_adddup2(&fa, in.r, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out.w, 1);
  posix_spawn_file_actions_adddup2(&fa, opts.mergeStderr ? out.w : err.w, 2);
  if (!opts.workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.workDir.c_str());
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix::defaultSignals(attr, POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv = posix::cStrings(opts.argv);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return util::fail(errText(rc));

  closeFd(in.r);
  closeFd(out.w);
  closeFd(err.w);
  if (in.w >= 0) ::fcntl(in.w, F_SETFL, ::fcntl(in.w, F_GETFL) | O_NONBLOCK);
  auto p = std::make_shared<PosixProcess>(pid, in.w, out.r, err.r);
  in.w = out.r = err.r = -1;
  return ProcessPtr(std::move(p));
}

util::Status killTree(std::int64_t pid) {
  if (pid <= 0) return util::ok();
  ::kill(static_cast<pid_t>(-pid), SIGKILL);
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0 && errno != ESRCH)
    return util::fail(errText(errno));
  return util::ok();
}

}  // namespace platform
