#include "tools/procs.h"

#include <thread>
#include <unordered_map>

#include "platform/procs.h"
#include "util/text.h"

namespace tools {
namespace {

constexpr const char* kOwnService = "OrvaneAgent";

util::Result<platform::ServiceManagerPtr> connectWith(const ServiceConnector& connect) {
  return connect ? connect() : platform::connectServiceManager();
}

util::Status waitFor(platform::ServiceManager& m, const std::string& name,
                     const std::string& wanted, const Timing& t) {
  for (int i = 0; i < t.svcTries; ++i) {
    auto st = m.state(name);
    if (!st) return util::fail(st.error());
    if (*st == wanted) return util::ok();
    std::this_thread::sleep_for(t.svcPoll);
  }
  return util::fail(name + " didn't reach the " + wanted + " state in 15 seconds");
}

// The name without a unit suffix: the systemd backend names its services "<name>.service".
bool isOwnService(const std::string& name) {
  std::string n = util::toLowerASCII(name);
  constexpr std::string_view kUnit = ".service";
  if (n.size() > kUnit.size() && n.compare(n.size() - kUnit.size(), kUnit.size(), kUnit) == 0)
    n.resize(n.size() - kUnit.size());
  return n == util::toLowerASCII(kOwnService);
}

}  // namespace

double cpuPercent(std::uint64_t first, std::uint64_t second, std::chrono::nanoseconds interval) {
  if (second < first || interval.count() <= 0) return 0;
  return static_cast<double>(second - first) * 100 / static_cast<double>(interval.count()) * 100;
}

util::Result<std::vector<procInfo>> listProcesses(const Timing& timing) {
  auto snap = platform::processSnapshot();
  if (!snap) return util::fail(snap.error());
  std::vector<procInfo> out;
  out.reserve(snap->size());
  std::unordered_map<std::int64_t, std::uint64_t> first;
  for (const auto& e : *snap) {
    procInfo p;
    p.pid = e.pid;
    p.ppid = e.ppid;
    p.name = e.name;
    auto who = platform::procIdentity(e.pid);
    p.user = util::validUTF8(who.user);
    p.cmd = util::validUTF8(who.cmd);
    auto t = platform::procTimes(e.pid);
    if (t.opened) {
      first[e.pid] = t.cpu100ns;
      p.mem = t.mem;
    }
    out.push_back(std::move(p));
  }
  std::this_thread::sleep_for(timing.procSample);
  for (auto& p : out) {
    auto it = first.find(p.pid);
    if (it == first.end()) continue;
    auto t = platform::procTimes(p.pid);
    if (t.opened && t.cpu100ns >= it->second)
      p.cpu = cpuPercent(it->second, t.cpu100ns, timing.procSample);
  }
  return out;
}

namespace {

// Outside the system's range an id would wrap when narrowed: 2^32 to 0 (the agent's own
// process group), 2^32 - 1 to -1 (every process), 2^32 + 4 to the Windows system process.
util::Status refuseSystemProcess(std::int64_t pid) {
  if (pid <= 4 || pid > platform::kMaxProcessId) return util::fail("that is a system process");
  return util::ok();
}

}  // namespace

util::Status refuseOwnProcess(std::int64_t pid) {
  if (pid == platform::ownProcessId()) return util::fail("the agent's own process cannot be ended");
  return util::ok();
}

util::Status killProc(std::int64_t pid) {
  if (auto s = refuseSystemProcess(pid); !s) return s;
  return platform::killProcess(pid);
}

util::Status endProc(std::int64_t pid) {
  if (auto s = refuseSystemProcess(pid); !s) return s;
  if (auto s = refuseOwnProcess(pid); !s) return s;
  return platform::endProcess(pid);
}

std::string currentUserName() {
  std::string u = platform::consoleUser();
  if (!u.empty()) return u;
  return platform::accountName();  // Windows: USERNAME
}

util::Result<std::vector<platform::ServiceInfo>> listServices(const ServiceConnector& connect) {
  auto m = connectWith(connect);
  if (!m) return util::fail(m.error());
  return (*m)->list();
}

util::Status controlService(const ServiceConnector& connect, const std::string& name,
                            const std::string& action, const Timing& timing) {
  if (isOwnService(name) && action != "start")
    return util::fail("stopping the Orvane service would end this connection");
  auto mr = connectWith(connect);
  if (!mr) return util::fail(mr.error());
  platform::ServiceManager& m = **mr;
  if (auto s = m.open(name); !s) return s;
  if (action == "stop") {
    if (auto s = m.stop(name); !s) return s;
    return waitFor(m, name, "stopped", timing);
  }
  if (action == "start") {
    if (auto s = m.start(name); !s) return s;
    return waitFor(m, name, "running", timing);
  }
  if (action == "restart") {
    auto st = m.state(name);
    if (!st) return util::fail(st.error());
    if (*st != "stopped") {
      if (auto s = m.stop(name); !s) return s;
      if (auto s = waitFor(m, name, "stopped", timing); !s) return s;
    }
    if (auto s = m.start(name); !s) return s;
    return waitFor(m, name, "running", timing);
  }
  if (action == "auto" || action == "manual" || action == "disabled")
    return m.setStartType(name, action);
  return util::fail("unknown action " + util::quote(action));
}

}  // namespace tools
