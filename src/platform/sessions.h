// The person's session, as the enrolled device's service sees it: which session is on the
// console now, news that this may have changed, and starting the agent's session worker inside
// it with a private two-way channel (the worker's standard input and output).
//
// Windows: the active console session (WTSGetActiveConsoleSessionId, the user name from
// WTSQuerySessionInformationW), session changes from the service control handler, and the
// worker started as LocalSystem in that session (the service's own token duplicated with
// TokenSessionId set, CreateProcessAsUserW on winsta0\default). Linux: logind's active session
// on seat0 through sd-login when it is an X11 session with a display, else the greeter's display;
// changes from an sd-login monitor; the worker is this program with DISPLAY and XAUTHORITY set
// for that display.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/event.h"
#include "util/result.h"

namespace platform {

// The command-line argument of the session worker.
inline constexpr const char* kSessionWorkerArg = "session";

// One console session. Two values name the same session only when every field is equal: a
// log-on in the same session (Windows keeps its number) is a change of session too.
struct ConsoleSession {
  std::string id;          // Windows: the session number; Linux: the logind session
  std::string user;        // who is logged on; empty at the sign-in screen or greeter
  std::string display;     // X11: the display (":0"); empty on Windows
  std::string xauthority;  // X11: the display's authority file, if one was found
  bool operator==(const ConsoleSession&) const = default;
};

// What the system said happened (Windows: the WTS_* codes of a session-change control).
enum class SessionChange {
  ConsoleConnect,
  ConsoleDisconnect,
  RemoteConnect,
  RemoteDisconnect,
  Logon,
  Logoff,
  Lock,
  Unlock,
  Other,  // anything else, and every change an sd-login monitor reports
};

// A running session worker, seen from the service.
class SessionWorker {
 public:
  virtual ~SessionWorker() = default;
  virtual std::int64_t pid() const = 0;
  // Sends one line (a line feed is added) on the worker's standard input.
  virtual util::Status writeLine(const std::string& line) = 0;
  // The next line the worker wrote on its standard output (without the line feed); an error at
  // the end of its output.
  virtual util::Result<std::string> readLine() = 0;
  // Closes the worker's standard input: the worker's sign to stop.
  virtual void closeInput() = 0;
  // Waits until the worker has ended, at most `limit`; its exit code, or nothing yet.
  virtual std::optional<int> waitExit(util::Duration limit) = 0;
  // Ends the worker at once (it exits with kWorkerKilled).
  virtual void kill() = 0;
};

// The exit code of a worker that the service ended with kill().
inline constexpr int kWorkerKilled = 0x4b;

class SessionHost {
 public:
  virtual ~SessionHost() = default;
  // The session a worker should serve now, or nothing (between sessions; no display).
  virtual std::optional<ConsoleSession> activeSession() = 0;
  // Starts the session worker `program` in `session`.
  virtual util::Result<std::unique_ptr<SessionWorker>> startWorker(const std::string& program,
                                                                   const ConsoleSession& session,
                                                                   bool verbose) = 0;
  // Calls `changed` (on any task) whenever the sessions may have changed, until the host is
  // destroyed. Called once.
  virtual void watch(std::function<void(SessionChange)> changed) = 0;
  // Generates the secure attention sequence in `session` from the service, where the system
  // allows it; does nothing where there is none.
  virtual void sendSecureAttention(const ConsoleSession& session) = 0;
};

// The backend's host. Windows: for use inside the running service (session changes come from
// its control handler).
std::unique_ptr<SessionHost> systemSessionHost();

// In the session worker: its channel to the service, on standard input and output, kept from
// the worker's own child processes.
class WorkerChannel {
 public:
  // Takes over standard input and output; call once, before any thread starts.
  static WorkerChannel& open();
  // One line from the service (without the line feed); an error once the service closed it.
  util::Result<std::string> readLine();
  // Writes one line to the service (a line feed is added); safe from any task.
  void writeLine(const std::string& line);

 private:
  WorkerChannel() = default;
  std::string buffered_;  // read side, one task
  std::mutex writeMu_;
};

}  // namespace platform
