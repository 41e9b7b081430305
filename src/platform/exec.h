// Child processes with pipes: start a program hidden from the desktop, feed its standard input,
// read its output, wait for it and end it together with everything it started.
//
// POSIX: the program comes from `argv` (searched in PATH when argv[0] has no slash) and runs in
// a process group of its own, so that killTree reaches its descendants. Windows: `program` and
// the exact `commandLine` are handed to process creation unchanged, with a hidden window and
// CREATE_NO_WINDOW; a `program` without a folder ("cmd.exe") is looked up in the system
// folder, the Windows folder and the absolute folders of PATH (never in the agent's own
// folder or the working folder), and the child runs in a job of its own. Every descriptor or
// handle of ours is closed in the child.
//
// On a pseudo-terminal (`terminal` set) the child's standard input, output and error are the
// terminal: write() types into it unchanged (so "\x03" is Ctrl+C), read() gives what it shows,
// and resize() changes its size. POSIX: forkpty, the child leading a session of its own with
// the terminal as its controlling terminal, TERM=xterm-256color; Windows: a pseudo console
// (CreatePseudoConsole, loaded by name from kernel32).
//
// Threads: one task may read (read/readErr) while another writes, another waits and another
// kills; closeStdin and killTree may be called from any task at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace platform {

struct TerminalSize {
  int cols = 80;
  int rows = 24;
};

struct ProcessOptions {
  std::vector<std::string> argv;  // POSIX
  std::string program;            // Windows: executable path
  std::string commandLine;        // Windows: exact command line
  std::string workDir;            // empty: the agent's working folder
  bool pipeStdin = true;          // false: standard input reads nothing
  bool mergeStderr = true;        // standard error into the output pipe; else a pipe of its own
  std::optional<TerminalSize> terminal;  // run on a pseudo-terminal of this size
};

class Process {
 public:
  virtual ~Process() = default;

  virtual std::int64_t pid() const = 0;

  // Reads up to n bytes of output; 0 at the end (every writer gone), or the system's error.
  virtual util::Result<std::size_t> read(char* buf, std::size_t n) = 0;
  // The same for standard error when it has a pipe of its own (mergeStderr false).
  virtual util::Result<std::size_t> readErr(char* buf, std::size_t n) = 0;

  // Writes all of `data` to standard input.
  virtual util::Status write(std::string_view data) = 0;
  // Closes standard input (the child reads end of input); a blocked write gives up.
  virtual void closeStdin() = 0;

  // Waits for the end: the exit code, or -1 when there is no exit status (ended by a signal).
  // Only one task may wait; later calls return the same figure.
  virtual int wait() = 0;
  // True once wait() has seen the end.
  virtual bool exited() const = 0;

  // Ends the process and its descendants (POSIX: SIGKILL to its group, then to the process;
  // Windows: taskkill /T /F /PID from the system folder, then the child's job, then
  // TerminateProcess). Does nothing once it was reaped.
  virtual util::Status killTree() = 0;

  // Gives up on the output: a read in progress and every later one return 0 (the end) at once,
  // although a descendant that escaped killTree may still hold the pipe open. POSIX; where a
  // backend cannot interrupt a read, reads go on until every writer is gone.
  virtual void abandonOutput() {}

  // Resizes the pseudo-terminal; fails with "not a terminal" for a process with pipes.
  virtual util::Status resize(const TerminalSize&) { return util::fail("not a terminal"); }
};

using ProcessPtr = std::shared_ptr<Process>;

// Starts the process; the system's error text on failure.
util::Result<ProcessPtr> startProcess(const ProcessOptions& opts);

// Ends the process with this id and its descendants (see Process::killTree). The caller makes
// sure the id still names its child.
util::Status killTree(std::int64_t pid);

}  // namespace platform
