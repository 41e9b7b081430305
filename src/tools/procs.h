// Processes and services of the tools channel, and the user names the "info" answer uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/services.h"
#include "tools/tools.h"
#include "util/result.h"

namespace tools {

struct procInfo {
  std::int64_t pid = 0;
  std::int64_t ppid = 0;
  std::string name;
  double cpu = 0;  // percent of one processor over the sample
  std::int64_t mem = 0;
  std::string user;  // the owning account, "" when unknown
  std::string cmd;   // the command line, "" when unknown
};

// Percent of one processor from two processor-time samples (100-ns units) `interval` apart;
// 0 when the second is smaller (a pid reused by a newer process).
double cpuPercent(std::uint64_t first, std::uint64_t second, std::chrono::nanoseconds interval);

util::Result<std::vector<procInfo>> listProcesses(const Timing& timing);
// "proc.kill": ids up to 4, and ids outside the system's range, are refused as system
// processes.
util::Status killProc(std::int64_t pid);
// "proc.end", the polite request to end: the checks of "proc.kill", and the agent's own process
// refused.
util::Status endProc(std::int64_t pid);
// "the agent's own process cannot be ended" for the agent's own id.
util::Status refuseOwnProcess(std::int64_t pid);

// The console user, else the account the agent runs under.
std::string currentUserName();

util::Result<std::vector<platform::ServiceInfo>> listServices(const ServiceConnector& connect);
util::Status controlService(const ServiceConnector& connect, const std::string& name,
                            const std::string& action, const Timing& timing);

}  // namespace tools
