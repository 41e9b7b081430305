// The agent's Windows service: registration in the service control manager, the service main
// and control handler, and the device identity in a registry key that only LocalSystem and the
// Administrators group can open.
#include <windows.h>
// After windows.h:
#include <sddl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/agent_service.h"
#include "platform/windows/agent_install_win32.h"
#include "platform/windows/service_events.h"
#include "platform/windows/syserr_text.h"
#include "util/text.h"

namespace platform {
namespace {

constexpr const wchar_t* kServiceName = L"OrvaneAgent";
constexpr const wchar_t* kDisplayName = L"Orvane Agent";
constexpr const wchar_t* kDescription =
    L"Remote support for this enrolled device: accepts the technicians of its account and runs "
    L"their tasks.";
constexpr const wchar_t* kParentKey = L"SOFTWARE\\Orvane";
constexpr const wchar_t* kIdentityKey = L"SOFTWARE\\Orvane\\Agent";
// Protected (no inherited entries): full access for LocalSystem and the Administrators group,
// nobody else.
constexpr const wchar_t* kIdentitySddl = L"D:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)";
constexpr REGSAM kView = KEY_WOW64_64KEY;

std::wstring wide(const std::string& s) {
  std::u16string w = util::toUTF16(s);
  return std::wstring(w.begin(), w.end());
}
std::string narrow(const wchar_t* s) {
  return util::fromUTF16(reinterpret_cast<const char16_t*>(s));
}
util::Failure winFail(const std::string& step, DWORD code) {
  return util::fail(step + ": " + winErrorText(code));
}

struct ScHandle {
  SC_HANDLE h = nullptr;
  explicit ScHandle(SC_HANDLE v) : h(v) {}
  ~ScHandle() {
    if (h) CloseServiceHandle(h);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
};

struct RegKey {
  HKEY h = nullptr;
  ~RegKey() {
    if (h) RegCloseKey(h);
  }
};

// ---- the stored identity ----

util::Status setString(HKEY key, const wchar_t* name, const std::string& value) {
  std::wstring w = wide(value);
  LSTATUS st = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                              static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
  if (st != ERROR_SUCCESS) return winFail("identity", static_cast<DWORD>(st));
  return util::ok();
}

util::Result<std::string> getString(HKEY key, const wchar_t* name) {
  DWORD bytes = 0;
  LSTATUS st = RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes);
  if (st == ERROR_FILE_NOT_FOUND) return std::string();
  if (st != ERROR_SUCCESS) return winFail("identity", static_cast<DWORD>(st));
  std::wstring buf(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
  st = RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, buf.data(), &bytes);
  if (st != ERROR_SUCCESS) return winFail("identity", static_cast<DWORD>(st));
  return narrow(buf.c_str());
}

util::Status saveIdentity(const AgentIdentity& id) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kIdentitySddl, SDDL_REVISION_1, &sd,
                                                            nullptr))
    return winFail("identity", GetLastError());
  std::unique_ptr<void, decltype(&LocalFree)> sdOwner(sd, &LocalFree);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  RegKey key;
  LSTATUS st =
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, kIdentityKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS | kView, &sa, &key.h, nullptr);
  if (st != ERROR_SUCCESS) return winFail("identity", static_cast<DWORD>(st));
  // The access list is set again before the secret goes in: a key left from an earlier
  // installation has its own, and a system that ignores the creation's attributes (Wine does)
  // would leave the inherited one.
  st =
      RegSetKeySecurity(key.h, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, sd);
  if (st != ERROR_SUCCESS) return winFail("identity", static_cast<DWORD>(st));
  for (auto [name, value] : {std::pair{L"DeviceId", &id.device},
                             {L"DeviceSecret", &id.secret},
                             {L"Server", &id.server},
                             {L"Level", &id.level}}) {
    if (auto r = setString(key.h, name, *value); !r) return r;
  }
  return util::ok();
}

util::Status deleteIdentity() {
  LSTATUS st = RegDeleteTreeW(HKEY_LOCAL_MACHINE, kIdentityKey);
  if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND)
    return winFail("identity", static_cast<DWORD>(st));
  if (st == ERROR_SUCCESS) RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kIdentityKey, kView, 0);
  // The vendor key goes too once nothing else is in it (this fails while it has subkeys).
  RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kParentKey, kView, 0);
  return util::ok();
}

// ---- the service manager ----

bool waitForState(SC_HANDLE svc, DWORD want, util::Duration limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    SERVICE_STATUS_PROCESS sp{};
    DWORD need = 0;
    if (!QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&sp), sizeof sp,
                              &need))
      return false;
    if (sp.dwCurrentState == want) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Asks a running service to stop and waits for it; true when it is stopped.
bool stopService(SC_HANDLE svc, util::Duration limit) {
  SERVICE_STATUS st{};
  if (!ControlService(svc, SERVICE_CONTROL_STOP, &st)) {
    DWORD e = GetLastError();
    if (e == ERROR_SERVICE_NOT_ACTIVE) return true;
    if (e != ERROR_SERVICE_CANNOT_ACCEPT_CTRL) return false;
  }
  return waitForState(svc, SERVICE_STOPPED, limit);
}

// ---- running as the service ----

struct Running {
  std::function<int(const util::Event&)> body;
  util::Event stop;
  SERVICE_STATUS_HANDLE handle = nullptr;
  std::mutex mu;
  SERVICE_STATUS status{};
  int result = 0;
};
Running* running = nullptr;

void report(DWORD state, int exitCode, DWORD waitHint) {
  std::lock_guard lk(running->mu);
  SERVICE_STATUS& s = running->status;
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN |
                                                        SERVICE_ACCEPT_SESSIONCHANGE
                                                  : 0;
  s.dwWin32ExitCode = exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  s.dwServiceSpecificExitCode = static_cast<DWORD>(exitCode);
  s.dwWaitHint = waitHint;
  s.dwCheckPoint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : s.dwCheckPoint + 1;
  SetServiceStatus(running->handle, &s);
}

SessionChange sessionChange(DWORD event) {
  switch (event) {
    case WTS_CONSOLE_CONNECT:
      return SessionChange::ConsoleConnect;
    case WTS_CONSOLE_DISCONNECT:
      return SessionChange::ConsoleDisconnect;
    case WTS_REMOTE_CONNECT:
      return SessionChange::RemoteConnect;
    case WTS_REMOTE_DISCONNECT:
      return SessionChange::RemoteDisconnect;
    case WTS_SESSION_LOGON:
      return SessionChange::Logon;
    case WTS_SESSION_LOGOFF:
      return SessionChange::Logoff;
    case WTS_SESSION_LOCK:
      return SessionChange::Lock;
    case WTS_SESSION_UNLOCK:
      return SessionChange::Unlock;
    default:
      return SessionChange::Other;
  }
}

DWORD WINAPI controlHandler(DWORD control, DWORD event, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_SESSIONCHANGE:
      serviceSessionChanged(sessionChange(event));
      return NO_ERROR;
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      report(SERVICE_STOP_PENDING, 0, 15000);
      running->stop.raise();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  running->handle = RegisterServiceCtrlHandlerExW(kServiceName, controlHandler, nullptr);
  if (!running->handle) return;
  report(SERVICE_RUNNING, 0, 0);
  running->result = running->body(running->stop);
  report(SERVICE_STOPPED, running->result, 0);
}

}  // namespace

util::Status saveAgentIdentity(const AgentIdentity& id) { return saveIdentity(id); }
util::Status deleteAgentIdentity() { return deleteIdentity(); }

namespace {
std::wstring serviceCommand(const std::string& program) {
  return L"\"" + wide(program) + L"\" " + wide(kAgentServiceArg);
}
}  // namespace

util::Status setAgentServiceProgram(const std::string& program) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm.h) return winFail("service manager", GetLastError());
  ScHandle svc(OpenServiceW(scm.h, kServiceName, SERVICE_CHANGE_CONFIG));
  if (!svc.h) return winFail("open service", GetLastError());
  std::wstring command = serviceCommand(program);
  if (!ChangeServiceConfigW(svc.h, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                            command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
    return winFail("change service", GetLastError());
  return util::ok();
}

util::Status installAgentService(const std::string& program, const AgentIdentity& id) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (!scm.h) return winFail("service manager", GetLastError());
  auto folder = agentInstallFolder();
  if (!folder) return util::fail(folder.error());
  // An earlier installation's program stops before the new one takes its place; it restarts
  // below with the new identity.
  ScHandle svc(OpenServiceW(scm.h, kServiceName, SERVICE_ALL_ACCESS));
  if (svc.h) {
    if (!stopService(svc.h, std::chrono::seconds(20)))
      return winFail("stop service", GetLastError());
  } else if (DWORD e = GetLastError(); e != ERROR_SERVICE_DOES_NOT_EXIST) {
    return winFail("open service", e);
  }
  // The service runs the copy in the protected folder, never the file install was started from
  // (often a folder its user may write, which would hand that user LocalSystem at the next start).
  if (auto r = protectAgentFolder(*folder); !r) return r;
  auto installed = copyAgentProgram(program, *folder);
  if (!installed) return util::fail(installed.error());
  if (auto r = saveIdentity(id); !r) return r;
  if (auto r = allowServiceSAS(); !r) return r;
  std::wstring command = serviceCommand(*installed);
  if (!svc.h) {
    svc.h = CreateServiceW(scm.h, kServiceName, kDisplayName, SERVICE_ALL_ACCESS,
                           SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                           command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!svc.h) return winFail("create service", GetLastError());
  } else if (!ChangeServiceConfigW(svc.h, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                   SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                                   L"LocalSystem", L"", kDisplayName)) {
    return winFail("change service", GetLastError());
  }
  SERVICE_DESCRIPTIONW desc{const_cast<LPWSTR>(kDescription)};
  ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_DESCRIPTION, &desc);
  // Restarted a minute after a crash (a service-specific exit, such as a removed device, is no
  // crash).
  SC_ACTION restart{SC_ACTION_RESTART, 60000};
  SERVICE_FAILURE_ACTIONSW actions{86400, nullptr, nullptr, 1, &restart};
  ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_FAILURE_ACTIONS, &actions);
  // The database is locked while another service starts (as at boot): try again for a while.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!StartServiceW(svc.h, 0, nullptr)) {
    DWORD e = GetLastError();
    if (e == ERROR_SERVICE_ALREADY_RUNNING) break;
    if (e != ERROR_SERVICE_DATABASE_LOCKED || std::chrono::steady_clock::now() >= end)
      return winFail("start service", e);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return util::ok();
}

util::Status uninstallAgentService(bool* wasInstalled, util::Duration stopWait, bool* filesLater) {
  if (wasInstalled) *wasInstalled = false;
  if (filesLater) *filesLater = false;
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm.h) return winFail("service manager", GetLastError());
  ScHandle svc(OpenServiceW(scm.h, kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!svc.h) {
    DWORD e = GetLastError();
    if (e != ERROR_SERVICE_DOES_NOT_EXIST) return winFail("open service", e);
  } else {
    if (wasInstalled) *wasInstalled = true;
    if (!stopService(svc.h, stopWait)) return winFail("stop service", GetLastError());
    if (!DeleteService(svc.h) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE)
      return winFail("delete service", GetLastError());
  }
  // The policy first: what it was before installation is kept beside the identity.
  if (auto r = restoreServiceSAS(); !r) return r;
  if (auto r = deleteIdentity(); !r) return r;
  auto folder = agentInstallFolder();
  if (!folder) return util::fail(folder.error());
  return removeAgentProgram(*folder, filesLater, std::chrono::seconds(5));
}

util::Result<AgentIdentity> loadAgentIdentity() {
  RegKey key;
  LSTATUS st = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kIdentityKey, 0, KEY_READ | kView, &key.h);
  if (st == ERROR_FILE_NOT_FOUND) return util::fail("no device identity stored");
  if (st != ERROR_SUCCESS) return winFail("identity", static_cast<DWORD>(st));
  AgentIdentity id;
  for (auto [name, out] : {std::pair{L"DeviceId", &id.device},
                           {L"DeviceSecret", &id.secret},
                           {L"Server", &id.server},
                           {L"Level", &id.level}}) {
    auto v = getString(key.h, name);
    if (!v) return util::fail(v.error());
    *out = std::move(*v);
  }
  if (id.device.empty() || id.secret.empty()) return util::fail("no device identity stored");
  return id;
}

util::Result<std::string> programPath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return winFail("program path", GetLastError());
    if (n < buf.size()) return narrow(buf.substr(0, n).c_str());
    buf.resize(buf.size() * 2);
  }
}

util::Result<int> runAsService(std::function<int(const util::Event& stop)> body) {
  static Running state;
  running = &state;
  state.body = std::move(body);
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(kServiceName), serviceMain},
                                  {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    DWORD e = GetLastError();
    if (e == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
      return util::fail("not started by the service manager");
    return winFail("service", e);
  }
  return state.result;
}

}  // namespace platform
