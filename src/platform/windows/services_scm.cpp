// Services through the service control manager: Win32 services in every state, their status
// and configuration; start, the stop control, and start-type changes. Each handle asks for the
// access its call needs and no more: a person without administrator rights may list services
// and query them, and protected services refuse all access but a few queries.
#include <windows.h>

#include <vector>

#include "platform/services.h"
#include "platform/windows/syserr_text.h"
#include "util/text.h"

namespace platform {
namespace {

std::wstring wide(const std::string& s) {
  std::u16string u = util::toUTF16(s);
  return std::wstring(u.begin(), u.end());
}
std::string narrow(const wchar_t* w) {
  return w ? util::fromUTF16(std::u16string_view(reinterpret_cast<const char16_t*>(w))) : "";
}
util::Failure lastError() { return util::fail(winErrorText(GetLastError())); }

std::string stateWord(DWORD s) {
  switch (s) {
    case SERVICE_STOPPED:
      return "stopped";
    case SERVICE_START_PENDING:
    case SERVICE_CONTINUE_PENDING:
      return "starting";
    case SERVICE_STOP_PENDING:
    case SERVICE_PAUSE_PENDING:
      return "stopping";
    case SERVICE_RUNNING:
      return "running";
    case SERVICE_PAUSED:
      return "paused";
    default:
      return "unknown";
  }
}

std::string startWord(DWORD t) {
  if (t == SERVICE_DEMAND_START) return "manual";
  if (t == SERVICE_DISABLED) return "disabled";
  return "auto";
}

struct Handle {
  SC_HANDLE h = nullptr;
  ~Handle() {
    if (h) CloseServiceHandle(h);
  }
};

// The configuration in a buffer of the size the manager asks for.
bool readConfig(SC_HANDLE svc, std::vector<char>& buf) {
  DWORD need = 0;
  QueryServiceConfigW(svc, nullptr, 0, &need);
  if (need == 0) return false;
  buf.resize(need);
  return QueryServiceConfigW(svc, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data()), need,
                             &need) != 0;
}

class ScmManager final : public ServiceManager {
 public:
  util::Result<std::vector<ServiceInfo>> list() override {
    Handle m;
    if (!(m.h =
              OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE)))
      return lastError();
    std::vector<char> buf;
    DWORD need = 0, count = 0, resume = 0;
    std::vector<std::wstring> names;
    for (;;) {
      BOOL ok =
          EnumServicesStatusExW(m.h, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL,
                                reinterpret_cast<LPBYTE>(buf.data()),
                                static_cast<DWORD>(buf.size()), &need, &count, &resume, nullptr);
      DWORD e = ok ? 0 : GetLastError();
      if (!ok && e != ERROR_MORE_DATA) return util::fail(winErrorText(e));
      auto* rec = reinterpret_cast<ENUM_SERVICE_STATUS_PROCESSW*>(buf.data());
      for (DWORD i = 0; i < count; ++i) names.emplace_back(rec[i].lpServiceName);
      if (ok) break;
      buf.resize(need + buf.size());
    }
    std::vector<ServiceInfo> out;
    for (const auto& n : names) {
      Handle s;
      if (!(s.h = OpenServiceW(m.h, n.c_str(), SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG)))
        continue;
      ServiceInfo info;
      info.name = narrow(n.c_str());
      SERVICE_STATUS st{};
      if (QueryServiceStatus(s.h, &st)) info.state = stateWord(st.dwCurrentState);
      std::vector<char> cfgBuf;
      if (readConfig(s.h, cfgBuf)) {
        auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(cfgBuf.data());
        if (cfg->dwServiceType & 3) continue;  // kernel and file-system drivers
        info.display = narrow(cfg->lpDisplayName);
        if (info.display.empty()) info.display = info.name;
        info.start = startWord(cfg->dwStartType);
      } else {
        info.display = info.name;
      }
      out.push_back(std::move(info));
    }
    return out;
  }

  util::Status open(const std::string& name) override {
    Handle m, s;
    return withService(name, SERVICE_QUERY_STATUS, m, s);
  }

  util::Result<std::string> state(const std::string& name) override {
    Handle m, s;
    if (auto r = withService(name, SERVICE_QUERY_STATUS, m, s); !r) return util::fail(r.error());
    SERVICE_STATUS st{};
    if (!QueryServiceStatus(s.h, &st)) return lastError();
    return stateWord(st.dwCurrentState);
  }

  util::Status start(const std::string& name) override {
    Handle m, s;
    if (auto r = withService(name, SERVICE_START, m, s); !r) return r;
    if (!StartServiceW(s.h, 0, nullptr)) return lastError();
    return util::ok();
  }

  util::Status stop(const std::string& name) override {
    Handle m, s;
    if (auto r = withService(name, SERVICE_STOP, m, s); !r) return r;
    SERVICE_STATUS st{};
    if (!ControlService(s.h, SERVICE_CONTROL_STOP, &st)) return lastError();
    return util::ok();
  }

  util::Status setStartType(const std::string& name, const std::string& startType) override {
    Handle m, s;
    if (auto r = withService(name, SERVICE_CHANGE_CONFIG, m, s); !r) return r;
    DWORD t = startType == "auto"       ? SERVICE_AUTO_START
              : startType == "disabled" ? SERVICE_DISABLED
                                        : SERVICE_DEMAND_START;
    // Only the start type: what the manager reports for the rest is not what it keeps (the
    // display name comes resolved from its "@file,-id" form, the image path expanded).
    if (!ChangeServiceConfigW(s.h, SERVICE_NO_CHANGE, t, SERVICE_NO_CHANGE, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr))
      return lastError();
    return util::ok();
  }

 private:
  static util::Status withService(const std::string& name, DWORD access, Handle& m, Handle& s) {
    if (!(m.h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT))) return lastError();
    if (!(s.h = OpenServiceW(m.h, wide(name).c_str(), access))) return lastError();
    return util::ok();
  }
};

}  // namespace

util::Result<ServiceManagerPtr> connectServiceManager() {
  // Connection failures show per call, with the manager's own error text.
  return ServiceManagerPtr(std::make_shared<ScmManager>());
}

}  // namespace platform
