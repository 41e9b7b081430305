#include "app/session_worker.h"

#include <memory>

#include "agent/agent.h"
#include "app/unattended.h"
#include "platform/agent_service.h"
#include "platform/console.h"
#include "platform/sessions.h"
#include "util/log.h"
#include "util/thread.h"
#include "video/monitors.h"

namespace app {

ConsentFn workerConsent(const std::string& user, ConsentFn ask) {
  if (user.empty()) return [](const std::string&, const std::string&) { return false; };
  return ask;
}

int runSessionWorker(bool verbose) {
  // Standard output is the service's channel: the log goes to standard error only.
  auto& ch = platform::WorkerChannel::open();
  if (verbose) util::enableLogWith([](std::string_view s) { platform::writeConsole(2, s); });
  auto line = ch.readLine();
  if (!line) return 2;
  auto start = agent::decodeWorkerStart(*line);
  if (!start) {
    util::log("session worker: {}", start.error().text());
    return 2;
  }
  // It stops when the service closes the channel, or on a console event as the console agent
  // does (which also keeps a closed pipe to a child from ending it).
  platform::watchConsoleEvents();
  auto stop = std::make_shared<util::Event>();
  for (const auto& wait : {std::function<void()>([&ch] {
                             while (ch.readLine()) {
                             }
                           }),
                           std::function<void()>(platform::waitConsoleEvent)}) {
    if (auto st = util::startDetached([wait, stop] {
          wait();
          stop->raise();
        });
        !st) {
      util::log("session worker: {}", st.error().text());
      return 1;
    }
  }
  video::declareDpiAware();
  // Reaching the desktop once tells the service (and its log) that this session can be served.
  auto mons = video::Monitors();
  std::string screen = mons->empty() ? "no screen"
                                     : std::to_string(mons->front().width()) + "x" +
                                           std::to_string(mons->front().height());
  ch.writeLine(agent::workerReadyLine(screen));

  UnattendedSettings s{std::move(start->server), std::move(start->device), std::move(start->secret),
                       std::move(start->level)};
  UnattendedHooks hooks{workerConsent(start->user, agent::AskConsent),
                        [&ch] { ch.writeLine(agent::workerSasLine()); }};
  return runUnattended(
      std::move(s), [](const std::string& status) { util::log("{}", status); }, *stop,
      std::move(hooks));
}

int runSupervisor(const agent::WorkerStart& identity, const util::Event& stop, bool verbose) {
  auto program = platform::programPath();
  if (!program) {
    util::log("service: {}", program.error().text());
    return 1;
  }
  auto host = platform::systemSessionHost();
  agent::Supervisor sup(*host, *program, identity, {}, verbose);
  return sup.Run(stop);
}

}  // namespace app
