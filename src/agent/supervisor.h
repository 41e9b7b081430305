// The enrolled device's service keeps one session worker (the agent with its server link) alive
// in the person's session: it starts the worker in the active console session, replaces it when
// that session changes, restarts it with back-off when it ends by itself, and ends it on stop.
//
// The worker holds the server link, so there is one link per worker; a new worker is started
// only once the previous one has ended (asked to stop, and killed after a grace period), so the
// server never sees two links for the device. A worker that the service asked to stop is never
// taken for a revoked device, whatever its exit code.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/sessions.h"
#include "util/event.h"
#include "util/result.h"

namespace agent {

// The exit code of an agent whose device the server removed; the service ends with it too.
inline constexpr int kExitRevoked = 3;

struct SupervisorTiming {
  util::Duration backoffStart = std::chrono::seconds(1);
  util::Duration backoffCap = std::chrono::seconds(32);
  // A worker that ran at least this long starts the back-off afresh when it ends.
  util::Duration stableRun = std::chrono::seconds(60);
  // How long a worker that was asked to stop may take before it is killed.
  util::Duration stopGrace = std::chrono::seconds(10);
  // The active session is looked at this often even without news of a change.
  util::Duration recheck = std::chrono::seconds(5);
};

// The first line the service sends a new worker: the identity and who is logged on.
struct WorkerStart {
  std::string server;
  std::string device;
  std::string secret;
  std::string level;
  std::string user;  // empty: nobody is logged on (sign-in screen, greeter)
};
std::string encodeWorkerStart(const WorkerStart& w);
util::Result<WorkerStart> decodeWorkerStart(const std::string& line);

// Lines a worker sends the service.
std::string workerReadyLine(const std::string& screen);  // the worker reached its desktop
std::string workerSasLine();                             // the technician asked for Ctrl+Alt+Del

class Supervisor {
 public:
  // `identity.user` is ignored: each worker gets the user of its own session.
  Supervisor(platform::SessionHost& host, std::string program, WorkerStart identity,
             SupervisorTiming timing = {}, bool verboseWorkers = false);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Runs until `stop` (returns 0, the worker ended) or until a worker reports the device
  // removed (returns kExitRevoked).
  int Run(const util::Event& stop);

 private:
  struct Inbox;
  struct Slot;
  bool startWorker(const platform::ConsoleSession& s);
  void endWorker();
  void handleLines();

  platform::SessionHost& host_;
  const std::string program_;
  const WorkerStart identity_;
  const SupervisorTiming timing_;
  const bool verbose_;
  std::shared_ptr<Inbox> inbox_;
  std::shared_ptr<Slot> cur_;
};

}  // namespace agent
