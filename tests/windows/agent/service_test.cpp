// orvane-agent.exe install and uninstall under Wine: the program is copied into
// %ProgramFiles%\Orvane; the service "OrvaneAgent" appears in the service manager (automatic
// start, LocalSystem, that copy, no secret on its command line) and runs; the identity sits in a
// registry key only LocalSystem and the Administrators can open; services may generate the secure
// attention sequence; the service keeps its session worker running (started again with back-off
// after it is killed). Uninstall stops the service, which ends its worker, removes it, the
// identity and the copy, and puts the policy back.
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <shlobj.h>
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

std::wstring programFolder() {
  PWSTR path = nullptr;
  std::wstring out;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &path)))
    out = std::wstring(path) + L"\\Orvane";
  CoTaskMemFree(path);
  return out;
}
std::string installedExe() { return narrow(programFolder() + L"\\orvane-agent.exe"); }

// Runs the agent (`exe`, the build's by default) with `args` and waits for it; with
// `withIdentity` the child gets a device identity in its environment.
Outcome runAgent(const std::string& args, bool withIdentity, std::string exe = agentExe()) {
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
  std::wstring cmd = wide("\"" + exe + "\" " + args);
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

const wchar_t* kPolicyKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";

// SoftwareSASGeneration, or -1 when it is not set.
long sasPolicy() {
  DWORD v = 0, bytes = sizeof v;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kPolicyKey, L"SoftwareSASGeneration",
                   RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6464KEY, nullptr, &v, &bytes) != ERROR_SUCCESS)
    return -1;
  return static_cast<long>(v);
}
void setSasPolicy(long v) {
  HKEY key = nullptr;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPolicyKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY,
                  nullptr, &key, nullptr);
  if (v < 0) {
    RegDeleteValueW(key, L"SoftwareSASGeneration");
  } else {
    DWORD d = static_cast<DWORD>(v);
    RegSetValueExW(key, L"SoftwareSASGeneration", 0, REG_DWORD, reinterpret_cast<BYTE*>(&d),
                   sizeof d);
  }
  RegCloseKey(key);
}

bool exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Whether Windows is to delete `path` at its next start.
bool deleteAtStart(const std::wstring& path) {
  wchar_t buf[32768];
  DWORD bytes = sizeof buf;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                   L"PendingFileRenameOperations", RRF_RT_REG_MULTI_SZ, nullptr, buf,
                   &bytes) != ERROR_SUCCESS)
    return false;
  std::wstring all(buf, bytes / sizeof(wchar_t));
  return all.find(path) != std::wstring::npos;
}

TEST(AgentService, InstallRegistersAndStartsUninstallRemoves) {
  // A policy that lets ease-of-access programs generate the sequence.
  const std::wstring folder = programFolder();
  ASSERT_FALSE(folder.empty());
  setSasPolicy(2);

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
    EXPECT_EQ(narrow(cfg->lpBinaryPathName), "\"" + installedExe() + "\" service");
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

  // The copy (Wine keeps no access lists on files: install_test.cpp checks the one given to
  // its folder).
  EXPECT_TRUE(exists(wide(installedExe())));
  EXPECT_EQ(sasPolicy(), 3);

  // Installing again replaces the registration and restarts the service: there is still one
  // service, the policy found the first time is the one uninstall restores, the old worker ends
  // with the old service, and the new service starts its own.
  Outcome again = runAgent(install, true);
  EXPECT_EQ(again.exitCode, 0u) << again.output;
  EXPECT_EQ(sasPolicy(), 3);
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
  EXPECT_FALSE(exists(folder));
  EXPECT_EQ(sasPolicy(), 2);

  Outcome twice = runAgent("uninstall", false);
  EXPECT_EQ(twice.exitCode, 0u) << twice.output;
  EXPECT_NE(twice.output.find("The service was not installed."), std::string::npos) << twice.output;
}

// Uninstall started from the installed copy cannot delete the running file: Windows deletes it
// at its next start. With no policy value before installation, none is left after it.
TEST(AgentService, UninstallFromTheInstalledCopy) {
  setSasPolicy(-1);
  Outcome in = runAgent("install -server http://127.0.0.1:9", true);
  ASSERT_EQ(in.exitCode, 0u) << in.output;
  EXPECT_EQ(sasPolicy(), 1);
  Outcome out = runAgent("uninstall", false, installedExe());
  ASSERT_EQ(out.exitCode, 0u) << out.output;
  EXPECT_NE(out.output.find("The service was removed."), std::string::npos) << out.output;
  const std::wstring exe = wide(installedExe());
  if (out.output.find("The program is deleted when Windows next starts.") != std::string::npos)
    EXPECT_TRUE(deleteAtStart(exe)) << out.output;
  else
    EXPECT_FALSE(exists(exe)) << out.output;
  EXPECT_EQ(sasPolicy(), -1);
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
