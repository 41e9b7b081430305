// The unattended-mode tasks the agent's dispatch starts: script runs ("exec"), Wake-on-LAN
// ("wol") and the network inventory sent after a hello without code ("netinfo"). Each runs
// synchronously on the task the dispatch gives it and answers through `send`.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/json.h"

namespace agent {

// The fields of an "exec" message.
struct ExecRequest {
  std::string id;
  std::string shell;
  std::string script;
  std::int64_t timeout = 0;  // seconds; 0 when absent
};

using SendFn = std::function<void(const util::Json&)>;

// Sends "exec_started", runs the script and sends "exec_result".
void runExec(const ExecRequest& m, const SendFn& send);

// Sends the wake packets and answers "wol_result".
void runWol(const std::string& id, const std::vector<std::string>& macs, const SendFn& send);

// {"type":"netinfo","nets":[{name, mac, ip, bcast, wired}, ...]} for this computer.
util::Json netinfoMessage();

}  // namespace agent
