// Processes from /proc (name from comm, processor time from utime + stime, memory from the
// resident set) and the console user from logind, falling back to the X display's owner.
#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/procs.h"

namespace platform {
namespace {

bool readFile(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

// The fields of /proc/<pid>/stat after the command name, starting with the state (field 3).
bool statFields(std::int64_t pid, std::vector<std::string>& fields) {
  std::string s;
  if (!readFile("/proc/" + std::to_string(pid) + "/stat", s)) return false;
  auto rp = s.rfind(')');
  if (rp == std::string::npos) return false;
  std::istringstream in(s.substr(rp + 1));
  fields.clear();
  for (std::string t; in >> t;) fields.push_back(t);
  return fields.size() >= 22;
}

std::string nameOfUid(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* res = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) != 0 || !res) return "";
  return res->pw_name ? res->pw_name : "";
}

}  // namespace

util::Result<std::vector<ProcEntry>> processSnapshot() {
  DIR* d = ::opendir("/proc");
  if (!d) return util::fail(std::strerror(errno));
  std::vector<ProcEntry> out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long long pid = std::strtoll(e->d_name, &end, 10);
    if (!end || *end != '\0' || pid <= 0) continue;
    std::vector<std::string> f;
    if (!statFields(pid, f)) continue;  // ended meanwhile
    ProcEntry p;
    p.pid = pid;
    p.ppid = std::strtoll(f[1].c_str(), nullptr, 10);
    std::string comm;
    if (readFile("/proc/" + std::to_string(pid) + "/comm", comm)) {
      while (!comm.empty() && comm.back() == '\n') comm.pop_back();
      p.name = comm;
    }
    out.push_back(std::move(p));
  }
  ::closedir(d);
  return out;
}

ProcTimes procTimes(std::int64_t pid) {
  ProcTimes t;
  std::vector<std::string> f;
  if (!statFields(pid, f)) return t;
  t.opened = true;
  static const long tick = ::sysconf(_SC_CLK_TCK);
  static const long page = ::sysconf(_SC_PAGESIZE);
  std::uint64_t ticks =
      std::strtoull(f[11].c_str(), nullptr, 10) + std::strtoull(f[12].c_str(), nullptr, 10);
  t.cpu100ns = tick > 0 ? ticks * 10000000ULL / static_cast<std::uint64_t>(tick) : 0;
  t.mem = std::strtoll(f[21].c_str(), nullptr, 10) * page;
  return t;
}

util::Status killProcess(std::int64_t pid) {
  // Zero and negative ids name process groups, and larger ids would wrap into them.
  if (pid <= 0 || pid > kMaxProcessId) return util::fail(std::strerror(ESRCH));
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return util::fail(std::strerror(errno));
  return util::ok();
}

util::Status endProcess(std::int64_t pid) {
  if (pid <= 0 || pid > kMaxProcessId) return util::fail(std::strerror(ESRCH));
  if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0) return util::fail(std::strerror(errno));
  return util::ok();
}

ProcIdentity procIdentity(std::int64_t pid) {
  ProcIdentity id;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::string status;
  if (readFile(dir + "/status", status)) {
    // "Uid:" then the real, effective, saved and file-system ids: the real one owns it.
    auto at = status.find("\nUid:");
    if (at != std::string::npos) {
      char* end = nullptr;
      unsigned long uid = std::strtoul(status.c_str() + at + 5, &end, 10);
      if (end != status.c_str() + at + 5) {
        // One listing asks for the same few users again and again.
        static std::mutex mu;
        static std::map<unsigned long, std::string> names;
        std::lock_guard lk(mu);
        auto it = names.find(uid);
        if (it == names.end()) it = names.emplace(uid, nameOfUid(static_cast<uid_t>(uid))).first;
        id.user = it->second;
      }
    }
  }
  std::string cmdline;
  if (readFile(dir + "/cmdline", cmdline)) {
    // Arguments end with NUL each.
    while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    id.cmd = std::move(cmdline);
  }
  return id;
}

std::int64_t ownProcessId() { return ::getpid(); }

std::string consoleUser() {
  uid_t uid = 0;
  if (sd_seat_get_active("seat0", nullptr, &uid) >= 0) {
    std::string n = nameOfUid(uid);
    if (!n.empty()) return n;
  }
  // No logind seat: the owner of the X display's socket.
  const char* disp = std::getenv("DISPLAY");
  if (!disp || disp[0] != ':') return "";
  std::string num(disp + 1);
  num = num.substr(0, num.find('.'));
  struct stat st {};
  if (num.empty() || ::stat(("/tmp/.X11-unix/X" + num).c_str(), &st) != 0) return "";
  return nameOfUid(st.st_uid);
}

std::string accountName() {
  std::string n = nameOfUid(::geteuid());
  if (!n.empty()) return n;
  const char* u = std::getenv("USER");
  return u ? u : "";
}

std::string userHome(const std::string& user) {
  if (user.empty()) return "";
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* res = nullptr;
  if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &res) != 0 || !res || !res->pw_dir)
    return "";
  return res->pw_dir;
}

std::vector<std::string> fileSystemRoots() { return {"/"}; }

}  // namespace platform
