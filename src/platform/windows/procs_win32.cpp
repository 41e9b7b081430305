// Processes from a Toolhelp snapshot, processor time from GetProcessTimes, the working set from
// GetProcessMemoryInfo, the console user from the terminal-services API, and the logical drives.
#include <windows.h>
// windows.h first
#include <psapi.h>
#include <tlhelp32.h>
#include <wtsapi32.h>

#include <vector>

#include "platform/desktop.h"
#include "platform/environ.h"
#include "platform/procs.h"
#include "platform/windows/syserr_text.h"
#include "util/text.h"

namespace platform {
namespace {

std::string narrow(const wchar_t* w) {
  return util::fromUTF16(std::u16string_view(reinterpret_cast<const char16_t*>(w)));
}

std::uint64_t join(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

}  // namespace

util::Result<std::vector<ProcEntry>> processSnapshot() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return util::fail(winErrorText(GetLastError()));
  std::vector<ProcEntry> out;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    ProcEntry p;
    p.pid = e.th32ProcessID;
    p.ppid = e.th32ParentProcessID;
    p.name = narrow(e.szExeFile);
    out.push_back(std::move(p));
  }
  CloseHandle(snap);
  return out;
}

ProcTimes procTimes(std::int64_t pid) {
  ProcTimes t;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return t;
  t.opened = true;
  FILETIME created, exited, kernel, user;
  if (GetProcessTimes(h, &created, &exited, &kernel, &user)) t.cpu100ns = join(kernel) + join(user);
  PROCESS_MEMORY_COUNTERS mc{};
  mc.cb = sizeof mc;
  if (GetProcessMemoryInfo(h, &mc, sizeof mc)) t.mem = static_cast<std::int64_t>(mc.WorkingSetSize);
  CloseHandle(h);
  return t;
}

util::Status killProcess(std::int64_t pid) {
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (!h) return util::fail(winErrorText(GetLastError()));
  BOOL ok = TerminateProcess(h, 1);
  DWORD e = GetLastError();
  CloseHandle(h);
  if (!ok) return util::fail(winErrorText(e));
  return util::ok();
}

namespace {

struct closeWindows {
  DWORD pid;
  int posted = 0;
  DWORD error = 0;
};

BOOL CALLBACK closeWindowOf(HWND w, LPARAM arg) {
  auto* c = reinterpret_cast<closeWindows*>(arg);
  DWORD owner = 0;
  GetWindowThreadProcessId(w, &owner);
  // Visible windows of its own that nothing owns: what a person could close.
  if (owner != c->pid || !IsWindowVisible(w) || GetWindow(w, GW_OWNER) != nullptr) return TRUE;
  if (PostMessageW(w, WM_CLOSE, 0, 0))
    ++c->posted;
  else
    c->error = GetLastError();
  return TRUE;
}

// ntdll's NtQueryInformationProcess, loaded by name; ProcessCommandLineInformation (60) gives a
// UNICODE_STRING followed by the text (Windows 8.1 on).
std::string commandLineOf(HANDLE h) {
  using QueryFn = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  static const QueryFn query = [] {
    HMODULE nt = LoadLibraryExW(L"ntdll.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return nt ? reinterpret_cast<QueryFn>(
                    reinterpret_cast<void*>(GetProcAddress(nt, "NtQueryInformationProcess")))
              : QueryFn(nullptr);
  }();
  if (!query) return "";
  struct unicodeString {
    USHORT length;
    USHORT maximumLength;
    wchar_t* buffer;
  };
  std::vector<std::uint8_t> buf(4096);
  for (int tries = 0; tries < 3; ++tries) {
    ULONG need = 0;
    LONG st = query(h, 60, buf.data(), static_cast<ULONG>(buf.size()), &need);
    if (st >= 0) {
      const auto* u = reinterpret_cast<const unicodeString*>(buf.data());
      if (!u->buffer || u->length == 0) return "";
      const auto* begin = reinterpret_cast<const std::uint8_t*>(u->buffer);
      if (begin < buf.data() || begin + u->length > buf.data() + buf.size()) return "";
      return util::fromUTF16(
          std::u16string_view(reinterpret_cast<const char16_t*>(u->buffer), u->length / 2));
    }
    // STATUS_INFO_LENGTH_MISMATCH, STATUS_BUFFER_OVERFLOW, STATUS_BUFFER_TOO_SMALL: larger.
    const auto code = static_cast<std::uint32_t>(st);
    if ((code != 0xC0000004 && code != 0x80000005 && code != 0xC0000023) || need <= buf.size())
      return "";
    buf.resize(need);
  }
  return "";
}

std::string ownerOf(HANDLE h) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(h, TOKEN_QUERY, &token)) return "";
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string name;
  std::vector<std::uint8_t> info(size ? size : 1);
  if (size && GetTokenInformation(token, TokenUser, info.data(), size, &size)) {
    PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
    wchar_t user[256], domain[256];
    DWORD userLen = 256, domainLen = 256;
    SID_NAME_USE use;
    if (LookupAccountSidW(nullptr, sid, user, &userLen, domain, &domainLen, &use))
      name = narrow(user);
  }
  CloseHandle(token);
  return name;
}

}  // namespace

util::Status endProcess(std::int64_t pid) {
  closeWindows c{static_cast<DWORD>(pid)};
  // Top-level windows are those of the desktop the enumerating thread is on.
  runOnDesktop([&] { EnumWindows(closeWindowOf, reinterpret_cast<LPARAM>(&c)); });
  if (c.posted > 0) return util::ok();
  if (c.error) return util::fail(winErrorText(c.error));
  return util::fail("the process has no window to close");
}

ProcIdentity procIdentity(std::int64_t pid) {
  ProcIdentity id;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return id;
  id.user = ownerOf(h);
  id.cmd = commandLineOf(h);
  CloseHandle(h);
  return id;
}

std::int64_t ownProcessId() { return GetCurrentProcessId(); }

std::string consoleUser() {
  DWORD session = WTSGetActiveConsoleSessionId();
  if (session == 0xFFFFFFFF) return "";
  LPWSTR buf = nullptr;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, WTSUserName, &buf, &bytes) ||
      !buf)
    return "";
  std::string name = narrow(buf);
  WTSFreeMemory(buf);
  return name;
}

std::string accountName() { return getEnv("USERNAME"); }

std::string userHome(const std::string& user) {
  if (user.empty()) return "";
  std::string d = getEnv("SystemDrive");
  return (d.empty() ? std::string("C:") : d) + "\\Users\\" + user;
}

std::vector<std::string> fileSystemRoots() {
  DWORD need = GetLogicalDriveStringsW(0, nullptr);
  if (need == 0) return {};
  std::wstring buf(need, L'\0');
  DWORD got = GetLogicalDriveStringsW(need, buf.data());
  if (got == 0 || got > need) return {};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < got;) {
    std::size_t j = buf.find(L'\0', i);
    if (j == std::wstring::npos) j = got;
    if (j > i) out.push_back(narrow(buf.substr(i, j - i).c_str()));
    i = j + 1;
  }
  return out;
}

}  // namespace platform
