#include "agent/unattended.h"

#include "tools/script.h"
#include "tools/wol.h"
#include "util/log.h"

namespace agent {

void runExec(const ExecRequest& m, const SendFn& send) {
  // The script itself never reaches the log: it may carry credentials.
  util::log("task {}: running {} script ({} bytes)", m.id, m.shell, m.script.size());
  send(util::Json{{"type", "exec_started"}, {"id", m.id}});
  auto r = tools::RunScript(m.shell, m.script, tools::scriptLimit(m.timeout));
  util::Json res{{"type", "exec_result"}, {"id", m.id}, {"exit", r.exit}, {"output", r.output}};
  if (r.error) res["error"] = r.error->text();
  send(res);
}

void runWol(const std::string& id, const std::vector<std::string>& macs, const SendFn& send) {
  auto r = tools::SendWake(macs);
  util::Json res{{"type", "wol_result"}, {"id", id}, {"sent", r ? *r : 0}};
  if (!r) res["error"] = r.error().text();
  send(res);
}

util::Json netinfoMessage() {
  util::Json nets = util::Json::array();
  for (const auto& n : tools::localNets())
    nets.push_back(util::Json{
        {"name", n.name}, {"mac", n.mac}, {"ip", n.ip}, {"bcast", n.bcast}, {"wired", n.wired}});
  return util::Json{{"type", "netinfo"}, {"nets", nets}};
}

}  // namespace agent
