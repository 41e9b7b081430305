// The enrolled device's two halves: the service, which supervises (no server link of its own),
// and the session worker it starts in the person's session, which runs the agent.
#pragma once

#include <functional>
#include <string>

#include "agent/supervisor.h"
#include "util/event.h"

namespace app {

using ConsentFn = std::function<bool(const std::string& name, const std::string& email)>;

// The worker's consent: `ask` when someone is logged on; no, without asking anyone, at the
// sign-in screen (nobody could answer there).
ConsentFn workerConsent(const std::string& user, ConsentFn ask);

// The session worker's run: reads its start line from the service, works until the service
// closes the channel (0) or the device is removed (agent::kExitRevoked); 2 for a bad start.
int runSessionWorker(bool verbose);

// The service's run: keeps a session worker (this program) in the person's session until `stop`.
int runSupervisor(const agent::WorkerStart& identity, const util::Event& stop, bool verbose);

}  // namespace app
