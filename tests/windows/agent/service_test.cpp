// orvane-agent.exe install and uninstall under Wine: the service "OrvaneAgent" appears in the
// service manager (automatic start, LocalSystem, no secret on its command line) and runs; the
// identity sits in a registry key only LocalSystem and the Administrators can open; the service
// keeps its session worker running (started again with back-off after it is killed); uninstall
// stops the service, which ends its worker, and removes both.
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "util/text.h"

namespace {

using namespace std::chrono_literals;

const char* kSecret = "s3cret-only-for-the-service";

std::wstring wide(const std::string& s) {
  std::u16string u = util::toUTF16(s);
  return std::wstring(u.begin(), u.end());
}
std::string narrow(const std::wstring& w) {
  return util::fromUTF16(std::u16string(w.begin(), w.end()));
}

// The program as Windows sees it: the build tree through Wine's Z: drive.
std::string agentExe() {
  std::string p = std::string("Z:") + ORVANE_AGENT_EXE;
  for (auto& c : p)
    if (c == '/') c = '\\';
  return p;
}

struct Outcome {
  DWORD exitCode = 0xffffffff;
  std::string output;  // standard output and error together
};

// Runs the agent with `args` and waits for it; with `withIdentity` the child gets a device
// identity in its environment.
Outcome runAgent(const std::string& args, bool withIdentity) {
  Outcome r;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE rd = nullptr, wr = nullptr;
  if (!CreatePipe(&rd, &wr, &sa, 0)) return r;
  SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
  SetEnvironmentVariableW(L"ORVANE_DEVICE_ID", withIdentity ? L"dev-service-test" : nullptr);
  SetEnvironmentVariableW(L"ORVANE_DEVICE_SECRET", withIdentity ? wide(kSecret).c_str() : nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = wr;
  si.hStdError = wr;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = wide("\"" + agentExe() + "\" " + args);
  BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                           nullptr, &si, &pi);
  SetEnvironmentVariableW(L"ORVANE_DEVICE_ID", nullptr);
  SetEnvironmentVariableW(L"ORVANE_DEVICE_SECRET", nullptr);
  CloseHandle(wr);
  if (!ok) {
    CloseHandle(rd);
    r.output = "CreateProcessW failed: " + std::to_string(GetLastError());
    return r;
  }
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(rd, buf, sizeof buf, &n, nullptr) && n > 0) r.output.append(buf, n);
  WaitForSingleObject(pi.hProcess, 60000);
  GetExitCodeProcess(pi.hProcess, &r.exitCode);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  CloseHandle(rd);
  return r;
}

struct Sc {
  SC_HANDLE h;
  explicit Sc(SC_HANDLE v) : h(v) {}
  ~Sc() {
    if (h) CloseServiceHandle(h);
  }
};

DWORD serviceState(SC_HANDLE svc) {
  SERVICE_STATUS st{};
  if (!QueryServiceStatus(svc, &st)) return 0;
  return st.dwCurrentState;
}

bool waitState(SC_HANDLE svc, DWORD want, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (serviceState(svc) == want) return true;
    std::this_thread::sleep_for(100ms);
  }
  return serviceState(svc) == want;
}

DWORD servicePid(SC_HANDLE svc) {
  SERVICE_STATUS_PROCESS sp{};
  DWORD need = 0;
  if (!QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&sp), sizeof sp,
                            &need))
    return 0;
  return sp.dwProcessId;
}

// The processes that `parent` started.
std::vector<DWORD> childrenOf(DWORD parent) {
  std::vector<DWORD> out;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e))
    if (e.th32ParentProcessID == parent && _wcsicmp(e.szExeFile, L"orvane-agent.exe") == 0)
      out.push_back(e.th32ProcessID);
  CloseHandle(snap);
  return out;
}

bool alive(DWORD pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return false;
  bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}

// Waits for the service's one session worker other than `old`; 0 when none came.
DWORD waitWorker(DWORD service, DWORD old, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    for (DWORD pid : childrenOf(service))
      if (pid != old && alive(pid)) return pid;
    std::this_thread::sleep_for(50ms);
  }
  return 0;
}

bool sameSid(PSID sid, WELL_KNOWN_SID_TYPE type) {
  BYTE buf[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof buf;
  if (!CreateWellKnownSid(type, nullptr, buf, &size)) return false;
  return EqualSid(sid, buf);
}

TEST(AgentService, InstallRegistersAndStartsUninstallRemoves) {
  // Nothing listens on this port: the service keeps retrying its connection until stopped.
  const std::string install = "install -server http://127.0.0.1:9";
  Outcome in = runAgent(install, true);
  ASSERT_EQ(in.exitCode, 0u) << in.output;
  EXPECT_NE(in.output.find("The service was installed and started."), std::string::npos)
      << in.output;
  EXPECT_EQ(in.output.find(kSecret), std::string::npos);

  Sc scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ASSERT_TRUE(scm.h);
  {
    Sc svc(OpenServiceW(scm.h, L"OrvaneAgent", SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS));
    ASSERT_TRUE(svc.h) << GetLastError();
    DWORD need = 0;
    QueryServiceConfigW(svc.h, nullptr, 0, &need);
    std::string buf(need, '\0');
    auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    ASSERT_TRUE(QueryServiceConfigW(svc.h, cfg, need, &need));
    EXPECT_EQ(cfg->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(cfg->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
    std::string account = cfg->lpServiceStartName ? narrow(cfg->lpServiceStartName) : "";
    EXPECT_TRUE(account == "LocalSystem" || account.empty()) << account;
    EXPECT_EQ(narrow(cfg->lpBinaryPathName), "\"" + agentExe() + "\" service");
    // The service's own run loop is up (it reports running once connected to the manager).
    EXPECT_TRUE(waitState(svc.h, SERVICE_RUNNING, 30s)) << serviceState(svc.h);
  }

  // The session worker: started by the service, started again after it is killed, later each
  // time (back-off of 1 s, then 2 s).
  DWORD service = 0, worker = 0;
  {
    Sc svc(OpenServiceW(scm.h, L"OrvaneAgent", SERVICE_QUERY_STATUS));
    service = servicePid(svc.h);
    ASSERT_NE(service, 0u);
    worker = waitWorker(service, 0, 30s);
    ASSERT_NE(worker, 0u) << "the service started no session worker";
    for (auto backoff : {1000ms, 2000ms}) {
      HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, worker);
      ASSERT_TRUE(h) << GetLastError();
      ASSERT_TRUE(TerminateProcess(h, 9));
      WaitForSingleObject(h, 10000);
      CloseHandle(h);
      auto killed = std::chrono::steady_clock::now();
      DWORD next = waitWorker(service, worker, 30s);
      ASSERT_NE(next, 0u) << "no new session worker after a kill";
      EXPECT_GE(std::chrono::steady_clock::now() - killed, backoff - 100ms);
      EXPECT_EQ(childrenOf(service).size(), 1u);  // never two at once
      worker = next;
    }
  }

  // The identity: readable here (Wine runs us as an administrator), protected access list with
  // exactly LocalSystem and the Administrators group.
  {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Orvane\\Agent", 0,
                            KEY_READ | KEY_WOW64_64KEY, &key),
              ERROR_SUCCESS);
    wchar_t value[256];
    DWORD bytes = sizeof value;
    ASSERT_EQ(RegGetValueW(key, nullptr, L"DeviceSecret", RRF_RT_REG_SZ, nullptr, value, &bytes),
              ERROR_SUCCESS);
    EXPECT_EQ(narrow(value), kSecret);
    bytes = sizeof value;
    ASSERT_EQ(RegGetValueW(key, nullptr, L"Server", RRF_RT_REG_SZ, nullptr, value, &bytes),
              ERROR_SUCCESS);
    EXPECT_EQ(narrow(value), "http://127.0.0.1:9");
    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL dacl = nullptr;
    ASSERT_EQ(GetSecurityInfo(key, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD rev = 0;
    GetSecurityDescriptorControl(sd, &control, &rev);
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
    ASSERT_TRUE(dacl);
    ASSERT_EQ(dacl->AceCount, 2);
    bool system = false, admins = false;
    for (WORD i = 0; i < dacl->AceCount; i++) {
      ACCESS_ALLOWED_ACE* ace = nullptr;
      ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
      ASSERT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
      PSID sid = &ace->SidStart;
      system |= sameSid(sid, WinLocalSystemSid);
      admins |= sameSid(sid, WinBuiltinAdministratorsSid);
    }
    EXPECT_TRUE(system && admins);
    LocalFree(sd);
    RegCloseKey(key);
  }

  // Installing again replaces the registration and restarts the service: the old worker ends
  // with the old service, and the new service starts its own.
  Outcome again = runAgent(install, true);
  EXPECT_EQ(again.exitCode, 0u) << again.output;
  EXPECT_FALSE(alive(worker)) << "the session worker outlived its service";
  {
    Sc svc(OpenServiceW(scm.h, L"OrvaneAgent", SERVICE_QUERY_STATUS));
    ASSERT_TRUE(waitState(svc.h, SERVICE_RUNNING, 30s));
    worker = waitWorker(servicePid(svc.h), 0, 30s);
    ASSERT_NE(worker, 0u) << "the restarted service started no session worker";
  }

  Outcome out = runAgent("uninstall", false);
  ASSERT_EQ(out.exitCode, 0u) << out.output;
  EXPECT_NE(out.output.find("The service was removed."), std::string::npos) << out.output;
  // Stopping the service ends its worker.
  EXPECT_FALSE(alive(worker)) << "the session worker outlived its service";
  {
    Sc svc(OpenServiceW(scm.h, L"OrvaneAgent", SERVICE_QUERY_STATUS));
    EXPECT_FALSE(svc.h);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  }
  HKEY gone = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Orvane\\Agent", 0,
                          KEY_READ | KEY_WOW64_64KEY, &gone),
            ERROR_FILE_NOT_FOUND);

  Outcome twice = runAgent("uninstall", false);
  EXPECT_EQ(twice.exitCode, 0u) << twice.output;
  EXPECT_NE(twice.output.find("The service was not installed."), std::string::npos) << twice.output;
}

TEST(AgentService, RefusedWithoutIdentityOrOutsideTheServiceManager) {
  Outcome in = runAgent("install", false);
  EXPECT_EQ(in.exitCode, 2u) << in.output;
  EXPECT_NE(in.output.find("ORVANE_DEVICE_ID and ORVANE_DEVICE_SECRET must be set"),
            std::string::npos)
      << in.output;
  Outcome svc = runAgent("service", false);
  EXPECT_EQ(svc.exitCode, 2u) << svc.output;
  EXPECT_NE(svc.output.find("not started by the service manager"), std::string::npos) << svc.output;
}

}  // namespace
