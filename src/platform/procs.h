// Processes and users of this computer: a process snapshot, per-process processor time and
// memory, ending a process, and the user at the console.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/result.h"

namespace platform {

struct ProcEntry {
  std::int64_t pid = 0;
  std::int64_t ppid = 0;
  std::string name;
};

struct ProcTimes {
  bool opened = false;         // the process could be examined at all
  std::uint64_t cpu100ns = 0;  // processor time (user + kernel) in 100-ns units
  std::int64_t mem = 0;        // resident set / working set in bytes
};

// The largest process id the system has: ids are a DWORD on Windows and a positive pid_t (32
// bits) on POSIX. Larger values name no process and must never be narrowed into one.
#ifdef _WIN32
inline constexpr std::int64_t kMaxProcessId = 0xFFFFFFFF;
#else
inline constexpr std::int64_t kMaxProcessId = 0x7FFFFFFF;
#endif

// Every process, in the system's order.
util::Result<std::vector<ProcEntry>> processSnapshot();
ProcTimes procTimes(std::int64_t pid);
// Ends the process at once (SIGKILL / TerminateProcess with exit code 1).
util::Status killProcess(std::int64_t pid);
// Asks the process to end (SIGTERM / WM_CLOSE posted to its visible top-level windows, on the
// desktop thread; "the process has no window to close" when it has none).
util::Status endProcess(std::int64_t pid);

// Who runs a process and how it was started: "" for what cannot be read.
struct ProcIdentity {
  std::string user;  // the owning account's name
  std::string cmd;   // the full command line
};
ProcIdentity procIdentity(std::int64_t pid);

// This process's own id.
std::int64_t ownProcessId();

// The user signed in at the physical console (Linux: the active seat0 session's user, else
// the owner of the X display), or "".
std::string consoleUser();
// The account the agent runs under (USERNAME / the password database), used when nobody is at
// the console.
std::string accountName();
// The home folder of a user, or "".
std::string userHome(const std::string& user);

// The roots of the file system, in the system's order: the logical drives ("C:\\", "D:\\")
// on Windows, "/" elsewhere.
std::vector<std::string> fileSystemRoots();

}  // namespace platform
