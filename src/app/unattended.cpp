#include "app/unattended.h"

#include <chrono>
#include <memory>
#include "agent/agent.h"
#include "util/thread.h"

namespace app {

int runUnattended(UnattendedSettings s, std::function<void(const std::string&)> status,
                  const util::Event& stop, UnattendedHooks hooks) {
  auto revoked = std::make_shared<util::Event>();
  agent::Config cfg;
  cfg.Server = std::move(s.server);
  cfg.Mode = agent::kUnattended;
  cfg.DeviceID = std::move(s.device);
  cfg.Secret = std::move(s.secret);
  cfg.Level = std::move(s.level);
  cfg.OnStatus = status;
  cfg.Notify = status;
  cfg.OnRevoked = [revoked] { revoked->raise(); };
  cfg.Consent = std::move(hooks.consent);

  auto a = agent::Agent::create(std::move(cfg));
  if (hooks.sendCtrlAltDel) {
    session::Hooks h = session::defaultHooks(session::Timing{});
    h.sendCtrlAltDel = std::move(hooks.sendCtrlAltDel);
    a->setSessionHooks(std::move(h));
  }
  auto run = util::startThread([a] { a->Run(); });
  if (!run) {
    if (status) status("The agent could not start: " + run.error().text());
    return 1;
  }
  while (!stop.waitEither(*revoked, std::chrono::hours(1))) {
  }
  a->Stop();
  run->join();
  if (!revoked->raised()) return 0;
  if (status) status("This device was removed from its account.");
  return kExitRevoked;
}

}  // namespace app
