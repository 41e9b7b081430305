// The Windows tools under Wine: shells and scripts through the system's programs, processes,
// services, drives, Unicode names through the file tools and pushed files, adapters and the
// Wake-on-LAN socket.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "integration/tools/fake_channel.h"
#include "platform/environ.h"
#include "platform/exec.h"
#include "platform/fspath.h"
#include "platform/netif.h"
#include "platform/procs.h"
#include "platform/services.h"
#include "session/files.h"
#include "tools/fs.h"
#include "tools/procs.h"
#include "tools/script.h"
#include "tools/tools.h"
#include "tools/wol.h"
#include "util/log.h"
#include "util/text.h"
#include "windows/harness/import_slots.h"

// The program's import slots of the system's calls that the scripted layers below patch.
extern "C" {
extern decltype(&CreateFileW) __imp_CreateFileW;
extern decltype(&GetFileAttributesW) __imp_GetFileAttributesW;
extern decltype(&SetFileAttributesW) __imp_SetFileAttributesW;
extern decltype(&CreateDirectoryW) __imp_CreateDirectoryW;
extern decltype(&RemoveDirectoryW) __imp_RemoveDirectoryW;
extern decltype(&DeleteFileW) __imp_DeleteFileW;
extern decltype(&MoveFileExW) __imp_MoveFileExW;
extern decltype(&FindFirstFileExW) __imp_FindFirstFileExW;
extern decltype(&FindNextFileW) __imp_FindNextFileW;
extern decltype(&OpenSCManagerW) __imp_OpenSCManagerW;
extern decltype(&OpenServiceW) __imp_OpenServiceW;
extern decltype(&ChangeServiceConfigW) __imp_ChangeServiceConfigW;
extern decltype(&CreateProcessW) __imp_CreateProcessW;
}

namespace fs = std::filesystem;
using util::Json;

namespace {

const char* const kSvc = "Spooler";  // a Wine service that starts and stops harmlessly
const std::string kUnicodeName = "caf\xC3\xA9-\xE6\x97\xA5\xE6\x9C\xAC.txt";  // café-日本.txt

std::wstring wide(const std::string& s) {
  std::u16string u = util::toUTF16(s);
  return std::wstring(u.begin(), u.end());
}

// A file's bytes read through its UTF-16 name, "" when it cannot be opened.
std::string readWide(const std::string& path) {
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "";
  std::string out(1 << 16, '\0');
  DWORD got = 0;
  ReadFile(h, out.data(), static_cast<DWORD>(out.size()), &got, nullptr);
  CloseHandle(h);
  out.resize(got);
  return out;
}

void writeWide(const std::string& path, const std::string& data) {
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
  DWORD put = 0;
  WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &put, nullptr);
  CloseHandle(h);
}

// A fresh folder under the temporary folder, with a non-ASCII name of its own.
class TempDir {
 public:
  TempDir() {
    wchar_t buf[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, buf);
    std::string base = util::fromUTF16(reinterpret_cast<const char16_t*>(buf));
    path_ = base + "orvane-\xC3\xBC-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(counter_++);
    CreateDirectoryW(wide(path_).c_str(), nullptr);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(platform::fsPath(path_), ec);
  }
  std::string operator/(const std::string& n) const { return path_ + "\\" + n; }
  const std::string& str() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::string path_;
};

struct Tools {
  Tools() {
    tools::ToolsContext ctx;
    ctx.closed = &closed;
    ctx.sessionId = "wine";
    ctx.timing.procSample = std::chrono::milliseconds(200);
    tools::handleTools(ch, ctx);
  }
  ~Tools() {
    closed.raise();
    ch->closeNow();
  }
  Json call(Json req, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::string id = req.value("id", std::string());
    std::size_t from = ch->count();
    ch->send(req);
    return ch->waitReply(id, from, timeout);
  }
  util::Event closed;
  std::shared_ptr<FakeChannel> ch = std::make_shared<FakeChannel>();
};

TEST(WinShell, CmdRunsEchoAndExitsWithItsCode) {
  Tools t;
  ASSERT_EQ(t.call({{"id", "s"}, {"op", "shell.start"}, {"sid", "c"}, {"shell", "cmd"}}),
            (Json{{"id", "s"}, {"ok", true}}));
  // Wine's cmd runs only the first line of each read from a pipe: one line per write.
  t.ch->send({{"id", "i1"}, {"op", "shell.in"}, {"sid", "c"}, {"data", "echo hi\r\n"}});
  auto out = t.ch->waitFor([](const Json& j) {
    return j.value("ev", "") == "shell.out" && j.value("data", "").find("hi") != std::string::npos;
  });
  EXPECT_FALSE(out.is_null()) << "no output with hi";
  t.ch->send({{"id", "i2"}, {"op", "shell.in"}, {"sid", "c"}, {"data", "exit 7\r\n"}});
  auto exit = t.ch->waitFor([](const Json& j) { return j.value("ev", "") == "shell.exit"; },
                            std::chrono::seconds(20));
  EXPECT_EQ(exit, (Json{{"code", 7}, {"ev", "shell.exit"}, {"sid", "c"}}));
  EXPECT_EQ(t.call({{"id", "i3"}, {"op", "shell.in"}, {"sid", "c"}, {"data", "x\r\n"}})["error"],
            "shell not running");
}

// Output of a process as it comes, joined, until it holds `needle` or the time is up.
bool readUntil(platform::Process& p, std::string& all, const std::string& needle) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  char buf[4096];
  while (all.find(needle) == std::string::npos && std::chrono::steady_clock::now() < until) {
    auto n = p.read(buf, sizeof buf);
    if (!n || *n == 0) break;
    all.append(buf, *n);
  }
  return all.find(needle) != std::string::npos;
}

// Wine's pseudo console carries a child's console input and output at the size asked for, and
// ends the output when the child ends; it does not make it the child's standard handles (cmd.exe
// on it reads nothing and ends), so the child here opens its console by name.
TEST(WinTerminal, PseudoConsoleCarriesInputOutputAndSize) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  fs::path child = fs::path(self).parent_path() / L"conpty_child.exe";
  platform::ProcessOptions o;
  o.program = util::fromUTF16(reinterpret_cast<const char16_t*>(child.wstring().c_str()));
  o.commandLine = "conpty_child.exe";
  o.terminal = platform::TerminalSize{100, 30};
  auto p = platform::startProcess(o);
  ASSERT_TRUE(p) << p.error().text();
  std::string all;
  EXPECT_TRUE(readUntil(**p, all, "ready cols=100")) << all;
  // Wine 8 has no ResizePseudoConsole behind the export: its failure comes back as the error.
  auto rs = (*p)->resize({120, 40});
  const std::string cols = rs ? "cols=120" : "cols=100";
  if (!rs) {
    EXPECT_EQ(rs.error().text(), "Not implemented.");
  }
  ASSERT_TRUE((*p)->write("hello\r"));
  EXPECT_TRUE(readUntil(**p, all, "got <hello> " + cols)) << all;
  EXPECT_EQ((*p)->wait(), 7);
  // Closing the console on the child's end lets the reader see the end.
  char buf[256];
  for (;;) {
    auto n = (*p)->read(buf, sizeof buf);
    if (!n || *n == 0) break;
  }

  platform::ProcessOptions pipes = o;
  pipes.terminal.reset();
  auto q = platform::startProcess(pipes);
  ASSERT_TRUE(q);
  EXPECT_EQ((*q)->resize({80, 24}).error().text(), "not a terminal");
  (void)(*q)->killTree();
  (*q)->wait();
}

TEST(WinScript, CmdAndPowerShellStartThroughTheSystemFolders) {
  // A cmd.exe planted in the working folder (the system's own search tries it before the
  // system folder) must not run: here it is hostname.exe, which would print the host name.
  TempDir d;
  wchar_t sys[MAX_PATH];
  GetSystemDirectoryW(sys, MAX_PATH);
  ASSERT_TRUE(CopyFileW((std::wstring(sys) + L"\\hostname.exe").c_str(),
                        wide(d / "cmd.exe").c_str(), FALSE));
  wchar_t was[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, was);
  SetCurrentDirectoryW(wide(d.str()).c_str());
  auto r = tools::RunScript("cmd", "echo hi\nexit 3", std::chrono::seconds(30));
  SetCurrentDirectoryW(was);
  EXPECT_FALSE(r.error) << r.error->text();
  EXPECT_EQ(r.exit, 3);
  EXPECT_EQ(r.output, "hi\r\n");
  // Wine's powershell.exe is a stub that prints nothing: it starts and ends.
  auto p = tools::RunScript("powershell", "Write-Output hi", std::chrono::seconds(30));
  EXPECT_FALSE(p.error) << p.error->text();
}

bool running(std::int64_t pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  DWORD code = 0;
  bool alive = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  CloseHandle(h);
  return alive;
}

TEST(WinProcs, EndClosesWindowsAndTheListNamesUserAndCommandLine) {
  // Notepad shown as a person would see it, and a cmd without any window.
  wchar_t dir[MAX_PATH];
  GetWindowsDirectoryW(dir, MAX_PATH);
  std::wstring notepad = std::wstring(dir) + L"\\notepad.exe";
  std::wstring line = L"notepad.exe";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(notepad.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &si, &pi));
  CloseHandle(pi.hThread);
  platform::ProcessOptions o;
  o.program = "cmd.exe";
  o.commandLine = "cmd.exe /Q /K rem";
  auto hidden = platform::startProcess(o);
  ASSERT_TRUE(hidden);

  Tools t;
  Json r = t.call({{"id", "l"}, {"op", "proc.list"}});
  ASSERT_TRUE(r.value("ok", false));
  wchar_t me[256];
  DWORD meLen = 256;
  ASSERT_TRUE(GetUserNameW(me, &meLen));
  std::string cmd = "?";
  for (auto& p : r["procs"]) {
    if (p["pid"] != (*hidden)->pid()) continue;
    EXPECT_EQ(p["user"], util::fromUTF16(reinterpret_cast<const char16_t*>(me)));
    cmd = p["cmd"];
  }
  // Wine 8 answers ProcessCommandLineInformation with STATUS_INVALID_INFO_CLASS: "" there.
  const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  EXPECT_EQ(cmd, wine ? "" : "cmd.exe /Q /K rem");

  EXPECT_EQ(t.call({{"id", "h"}, {"op", "proc.end"}, {"pid", (*hidden)->pid()}})["error"],
            "the process has no window to close");
  EXPECT_EQ(t.call({{"id", "o"}, {"op", "proc.end"}, {"pid", GetCurrentProcessId()}})["error"],
            "the agent's own process cannot be ended");
  // Its window may take a moment to show.
  Json end;
  for (int i = 0; i < 100; ++i) {
    end = t.call({{"id", "n"}, {"op", "proc.end"}, {"pid", pi.dwProcessId}});
    if (end.value("ok", false)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(end.value("ok", false)) << end.dump();
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
  if (running(pi.dwProcessId)) TerminateProcess(pi.hProcess, 1);
  CloseHandle(pi.hProcess);
  (void)(*hidden)->killTree();
  (*hidden)->wait();
}

TEST(WinScript, LimitEndsTheScriptAndWhatItStarted) {
  // The script waits for a second cmd that loops; at the limit both must end (the second one
  // holds the output pipe: ending only the first would leave RunScript waiting for it).
  const std::int64_t self = GetCurrentProcessId();
  tools::ScriptResult r;
  std::int64_t script = 0, child = 0;
  // A loaded machine may not get the second cmd started within the second: then the run shows
  // nothing about the tree, and it is tried again.
  for (int attempt = 0; attempt < 3 && !child; ++attempt) {
    script = 0;
    std::atomic<bool> done{false};
    std::thread run([&] {
      r = tools::RunScript("cmd", "echo started\ncmd /c \"for /l %%i in (0,0,1) do rem\"",
                           std::chrono::seconds(1));
      done = true;
    });
    // Meanwhile: the script's cmd (our child) and the cmd it started (its child).
    while (!child && !done) {
      auto snap = platform::processSnapshot();
      ASSERT_TRUE(snap);
      for (const auto& p : *snap)
        if (p.ppid == self && util::toLowerASCII(p.name) == "cmd.exe") script = p.pid;
      for (const auto& p : *snap)
        if (script && p.ppid == script && util::toLowerASCII(p.name) == "cmd.exe") child = p.pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run.join();
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text(), "timed out after 1s");
    EXPECT_EQ(r.exit, -1);
  }
  ASSERT_NE(script, 0) << "the script's cmd.exe was not seen";
  ASSERT_NE(child, 0) << "the cmd.exe the script started was not seen";
  EXPECT_NE(r.output.find("started"), std::string::npos) << r.output;
  for (int i = 0; i < 100 && (running(script) || running(child)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(running(script));
  EXPECT_FALSE(running(child));
}

// A taskkill that reports success and ends nothing: a tree that taskkill does not know (Wine's
// refuses /T, so without this layer the branch after a successful taskkill would run nowhere).
class TaskkillEndsNothing {
 public:
  TaskkillEndsNothing() { slots_.patch(&__imp_CreateProcessW, &createProcess, &realCreateProcess); }

 private:
  static BOOL WINAPI createProcess(LPCWSTR app, LPWSTR cmd, LPSECURITY_ATTRIBUTES pa,
                                   LPSECURITY_ATTRIBUTES ta, BOOL inherit, DWORD flags, LPVOID env,
                                   LPCWSTR dir, LPSTARTUPINFOW si, LPPROCESS_INFORMATION pi) {
    std::wstring a = app ? app : L"";
    const std::wstring tail = L"\\taskkill.exe";
    if (a.size() < tail.size() || _wcsicmp(a.c_str() + a.size() - tail.size(), tail.c_str()) != 0)
      return realCreateProcess(app, cmd, pa, ta, inherit, flags, env, dir, si, pi);
    wchar_t sys[MAX_PATH];
    GetSystemDirectoryW(sys, MAX_PATH);
    std::wstring exitZero = L"cmd /c exit 0";
    return realCreateProcess((std::wstring(sys) + L"\\cmd.exe").c_str(), exitZero.data(), pa, ta,
                             inherit, flags, env, dir, si, pi);
  }

  wintest::ImportSlots slots_;
  static inline decltype(&CreateProcessW) realCreateProcess;
};

TEST(WinScript, LimitEndsAGrandchildWhoseParentHasExited) {
  // The script's first cmd starts a looping one in the background and exits at once: the loop's
  // parent is gone, so it is in no process tree of the script's, but it holds the output pipe.
  // Whether taskkill refuses or reports success, the script's job ends the loop.
  for (const bool taskkillSucceeds : {false, true}) {
    SCOPED_TRACE(taskkillSucceeds ? "taskkill reports success" : "the system's taskkill");
    std::optional<TaskkillEndsNothing> layer;
    if (taskkillSucceeds) layer.emplace();
    std::atomic<bool> done{false};
    tools::ScriptResult r;
    std::thread run([&] {
      r = tools::RunScript("cmd",
                           "cmd /c start /b cmd /c \"for /l %%i in (0,0,1) do rem\"\n"
                           "echo started\nfor /l %%i in (0,0,1) do rem",
                           std::chrono::seconds(1));
      done = true;
    });
    for (int i = 0; i < 1000 && !done; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(done) << "the reader still waits for the orphaned loop";
    run.join();  // a failure above ends here by the test's time-out
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text(), "timed out after 1s");
  }
}

TEST(WinProcs, ListWithMemoryFigures) {
  tools::Timing timing;
  timing.procSample = std::chrono::milliseconds(200);
  auto list = tools::listProcesses(timing);
  ASSERT_TRUE(list) << list.error().text();
  bool self = false;
  for (const auto& p : *list) {
    if (p.pid != static_cast<std::int64_t>(GetCurrentProcessId())) continue;
    self = true;
    EXPECT_GT(p.mem, 1 << 20);
    EXPECT_NE(p.name.find(".exe"), std::string::npos);
  }
  EXPECT_TRUE(self);
  EXPECT_GT(list->size(), 2u);
}

TEST(WinServices, SpoolerStopsStartsAndChangesItsStartType) {
  tools::Timing timing;
  timing.svcPoll = std::chrono::milliseconds(100);
  timing.svcTries = 150;
  auto find = [] {
    auto list = tools::listServices(nullptr);
    EXPECT_TRUE(list) << list.error().text();
    platform::ServiceInfo out;
    if (list)
      for (const auto& s : *list)
        if (s.name == kSvc) out = s;
    return out;
  };
  auto before = find();
  ASSERT_EQ(before.name, kSvc);
  ASSERT_FALSE(before.start.empty());
  EXPECT_FALSE(before.display.empty());

  // A fresh prefix under load is slow at first: the manager answers "Service database
  // locked." while it starts its automatic services, and a first start of the service's
  // program can outlast the manager's start time-out. Warm up until it runs, then check.
  util::Status st = util::ok();
  for (int i = 0; i < 80; ++i) {
    st = tools::controlService(nullptr, kSvc, "start", timing);
    if (st || find().state == "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_EQ(find().state, "running") << st.error().text();
  st = tools::controlService(nullptr, kSvc, "stop", timing);
  EXPECT_TRUE(st) << st.error().text();
  EXPECT_EQ(find().state, "stopped");
  st = tools::controlService(nullptr, kSvc, "start", timing);
  EXPECT_TRUE(st) << st.error().text();
  EXPECT_EQ(find().state, "running");
  st = tools::controlService(nullptr, kSvc, "stop", timing);
  EXPECT_TRUE(st) << st.error().text();
  EXPECT_EQ(find().state, "stopped");
  st = tools::controlService(nullptr, kSvc, "restart", timing);  // stopped: only starts
  EXPECT_TRUE(st) << st.error().text();
  EXPECT_EQ(find().state, "running");

  std::string other = before.start == "disabled" ? "manual" : "disabled";
  st = tools::controlService(nullptr, kSvc, other, timing);
  EXPECT_TRUE(st) << st.error().text();
  auto changed = find();
  EXPECT_EQ(changed.start, other);
  EXPECT_EQ(changed.state, "running");  // a start-type change leaves the state alone
  st = tools::controlService(nullptr, kSvc, before.start, timing);
  EXPECT_TRUE(st) << st.error().text();
  EXPECT_EQ(find().start, before.start);
  if (before.state == "stopped") (void)tools::controlService(nullptr, kSvc, "stop", timing);
}

// A service of the test's own, never started: its display name in the indirect "@file,-id"
// form and its image path with a variable in it, as the system's own services have them.
class OwnService {
 public:
  static constexpr const wchar_t* kName = L"OrvaneStartTypeProbe";
  static constexpr const wchar_t* kDisplay = L"@%SystemRoot%\\system32\\orvane-probe.dll,-101";
  static constexpr const wchar_t* kImage = L"%SystemRoot%\\system32\\orvane-probe.exe";
  OwnService() {
    m_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!m_) return;
    s_ = CreateServiceW(m_, kName, kDisplay, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                        SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, kImage, nullptr, nullptr,
                        nullptr, nullptr, nullptr);
  }
  ~OwnService() {
    if (s_) {
      DeleteService(s_);
      CloseServiceHandle(s_);
    }
    if (m_) CloseServiceHandle(m_);
  }
  bool ok() const { return s_ != nullptr; }
  // A value of the service's key as the manager keeps it: its type and text.
  static std::pair<DWORD, std::wstring> stored(const wchar_t* value) {
    std::wstring key = std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\") + kName;
    wchar_t buf[512] = {};
    DWORD type = 0, size = sizeof buf - sizeof(wchar_t);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value, RRF_RT_ANY | RRF_NOEXPAND, &type, buf,
                     &size) != ERROR_SUCCESS)
      return {0, L""};
    return {type, buf};
  }

 private:
  SC_HANDLE m_ = nullptr;
  SC_HANDLE s_ = nullptr;
};

TEST(WinServices, AStartTypeChangeLeavesTheRestOfTheConfigurationAsItWas) {
  OwnService own;
  ASSERT_TRUE(own.ok()) << GetLastError();
  const auto display = OwnService::stored(L"DisplayName");
  const auto image = OwnService::stored(L"ImagePath");
  ASSERT_EQ(display.second, OwnService::kDisplay);
  ASSERT_EQ(image.second, OwnService::kImage);

  auto m = platform::connectServiceManager();
  ASSERT_TRUE(m);
  const std::string name = util::fromUTF16(reinterpret_cast<const char16_t*>(OwnService::kName));
  for (const char* start : {"disabled", "auto", "manual"}) {
    SCOPED_TRACE(start);
    auto st = (*m)->setStartType(name, start);
    ASSERT_TRUE(st) << st.error().text();
    auto list = (*m)->list();
    ASSERT_TRUE(list) << list.error().text();
    auto it = std::find_if(list->begin(), list->end(), [&](auto& s) { return s.name == name; });
    ASSERT_NE(it, list->end());
    EXPECT_EQ(it->start, start);
    EXPECT_EQ(it->state, "stopped");
    EXPECT_EQ(OwnService::stored(L"DisplayName"), display);
    EXPECT_EQ(OwnService::stored(L"ImagePath"), image);
  }
}

// The rights the service manager gives a person without administrator rights by default:
// the manager may be connected to and enumerated, a service queried; anything more is refused
// with ERROR_ACCESS_DENIED (Wine grants everything to everyone). Each service access asked for
// is noted, and so is each configuration change handed over (then made).
class StandardUserRights {
 public:
  static constexpr DWORD kManager = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE |
                                    SC_MANAGER_QUERY_LOCK_STATUS | STANDARD_RIGHTS_READ;
  static constexpr DWORD kService = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
                                    SERVICE_ENUMERATE_DEPENDENTS | SERVICE_INTERROGATE |
                                    SERVICE_USER_DEFINED_CONTROL | READ_CONTROL;
  struct Change {
    DWORD type, start, errorControl;
    bool textsLeft;  // no path, group, tag, dependencies, account, password or display name
  };

  explicit StandardUserRights(DWORD moreForServices = 0) {
    serviceRights = kService | moreForServices;
    asked.clear();
    changes.clear();
    slots_.patch(&__imp_OpenSCManagerW, &openManager, &realOpenManager);
    slots_.patch(&__imp_OpenServiceW, &openService, &realOpenService);
    slots_.patch(&__imp_ChangeServiceConfigW, &changeConfig, &realChangeConfig);
  }

  static inline std::vector<DWORD> asked;  // the accesses OpenServiceW was asked for
  static inline std::vector<Change> changes;

 private:
  static SC_HANDLE WINAPI openManager(LPCWSTR machine, LPCWSTR db, DWORD access) {
    if (access & ~kManager) {
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
    return realOpenManager(machine, db, access);
  }
  static SC_HANDLE WINAPI openService(SC_HANDLE m, LPCWSTR name, DWORD access) {
    asked.push_back(access);
    if (access & ~serviceRights) {
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
    return realOpenService(m, name, access);
  }
  static BOOL WINAPI changeConfig(SC_HANDLE s, DWORD type, DWORD start, DWORD errorControl,
                                  LPCWSTR path, LPCWSTR group, LPDWORD tag, LPCWSTR deps,
                                  LPCWSTR account, LPCWSTR password, LPCWSTR display) {
    changes.push_back({type, start, errorControl,
                       !path && !group && !tag && !deps && !account && !password && !display});
    return realChangeConfig(s, type, start, errorControl, path, group, tag, deps, account, password,
                            display);
  }

  wintest::ImportSlots slots_;
  static inline DWORD serviceRights = 0;
  static inline decltype(&OpenSCManagerW) realOpenManager;
  static inline decltype(&OpenServiceW) realOpenService;
  static inline decltype(&ChangeServiceConfigW) realChangeConfig;
};

// Without administrator rights the list still comes, each control asks for its own right only
// (and is refused, not half done), and a start-type change hands over the start type alone.
TEST(WinServices, WithoutAdministratorRightsTheListComesAndEachControlAsksOnlyForItsRight) {
  OwnService own;
  ASSERT_TRUE(own.ok()) << GetLastError();
  const std::string name = util::fromUTF16(reinterpret_cast<const char16_t*>(OwnService::kName));
  auto m = platform::connectServiceManager();
  ASSERT_TRUE(m);
  {
    StandardUserRights user;
    auto list = (*m)->list();
    ASSERT_TRUE(list) << list.error().text();
    auto it = std::find_if(list->begin(), list->end(), [&](auto& s) { return s.name == name; });
    ASSERT_NE(it, list->end());
    EXPECT_EQ(it->start, "manual");
    struct Control {
      const char* what;
      std::function<util::Status()> call;
      DWORD right;
    };
    const Control controls[] = {
        {"start", [&] { return (*m)->start(name); }, SERVICE_START},
        {"stop", [&] { return (*m)->stop(name); }, SERVICE_STOP},
        {"start type", [&] { return (*m)->setStartType(name, "disabled"); }, SERVICE_CHANGE_CONFIG},
    };
    for (const Control& c : controls) {
      SCOPED_TRACE(c.what);
      StandardUserRights::asked.clear();
      EXPECT_FALSE(c.call());
      EXPECT_EQ(StandardUserRights::asked, std::vector<DWORD>{c.right});
    }
    EXPECT_TRUE(StandardUserRights::changes.empty());
  }
  {
    StandardUserRights user(SERVICE_CHANGE_CONFIG);
    auto st = (*m)->setStartType(name, "disabled");
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_EQ(StandardUserRights::changes.size(), 1u);
    const auto& c = StandardUserRights::changes[0];
    EXPECT_EQ(c.type, static_cast<DWORD>(SERVICE_NO_CHANGE));
    EXPECT_EQ(c.start, static_cast<DWORD>(SERVICE_DISABLED));
    EXPECT_EQ(c.errorControl, static_cast<DWORD>(SERVICE_NO_CHANGE));
    EXPECT_TRUE(c.textsLeft);
  }
}

TEST(WinFiles, DriveRootsAreListed) {
  auto roots = tools::fsRoots();
  std::vector<std::string> names;
  for (const auto& r : roots) {
    names.push_back(r.name);
    EXPECT_TRUE(r.dir);
    EXPECT_EQ(r.size, 0);
    EXPECT_EQ(r.mtime, 0);
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "C:\\"), names.end());
  Tools t;
  auto list = t.call({{"id", "l"}, {"op", "fs.list"}, {"path", ""}});
  EXPECT_EQ(list["path"], "");
  EXPECT_EQ(list["entries"].size(), roots.size());
}

TEST(WinFiles, UnicodeNameRoundTripsThroughTheFileTools) {
  TempDir d;
  Tools t;
  const std::string path = d / kUnicodeName;
  const std::string body = "\xE6\x97\xA5\xE6\x9C\xAC body";
  ASSERT_EQ(t.call({{"id", "p"}, {"op", "fs.put"}, {"path", path}, {"size", body.size()}}),
            (Json{{"id", "p"}, {"ok", true}}));
  t.ch->send({{"id", "p"}, {"op", "fs.putchunk"}, {"data", util::base64Encode(body)}});
  EXPECT_EQ(t.call({{"id", "p"}, {"op", "fs.putend"}}),
            (Json{{"id", "p"}, {"ok", true}, {"path", path}}));
  EXPECT_EQ(readWide(path), body);  // the name on disk is the UTF-16 one

  auto list = t.call({{"id", "l"}, {"op", "fs.list"}, {"path", d.str()}});
  ASSERT_TRUE(list.value("ok", false)) << list.dump();
  ASSERT_EQ(list["entries"].size(), 1u);
  EXPECT_EQ(list["entries"][0]["name"], kUnicodeName);
  EXPECT_EQ(list["entries"][0]["size"], body.size());
  EXPECT_EQ(list["path"], d.str());

  std::size_t from = t.ch->count();
  auto done = t.call({{"id", "g"}, {"op", "fs.get"}, {"path", path}});
  EXPECT_EQ(done, (Json{{"done", true}, {"id", "g"}, {"ok", true}}));
  auto sent = t.ch->sentJson();
  std::string got;
  for (std::size_t i = from; i < sent.size(); ++i) {
    if (sent[i].value("ev", "") == "fs.begin") {
      EXPECT_EQ(sent[i]["name"], kUnicodeName);
    }
    if (sent[i].value("ev", "") == "fs.chunk")
      got += *util::base64Decode(sent[i]["data"].get<std::string>());
  }
  EXPECT_EQ(got, body);

  // A folder opens but is no file; rename and delete take the UTF-16 names too.
  EXPECT_EQ(t.call({{"id", "f"}, {"op", "fs.get"}, {"path", d.str()}})["error"], "not a file");
  const std::string moved = d / ("\xC3\xBC-" + kUnicodeName);
  EXPECT_TRUE(
      t.call({{"id", "r"}, {"op", "fs.rename"}, {"path", path}, {"to", moved}}).value("ok", false));
  EXPECT_EQ(readWide(moved), body);
  EXPECT_TRUE(t.call({{"id", "x"}, {"op", "fs.delete"}, {"path", moved}}).value("ok", false));
  EXPECT_EQ(GetFileAttributesW(wide(moved).c_str()), INVALID_FILE_ATTRIBUTES);
}

// The escaped bodies of the "name" strings of a reply's text, as the viewer's JSON holds them.
std::vector<std::string> rawNames(const std::string& text) {
  std::vector<std::string> out;
  const std::string key = "\"name\":\"";
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    at += key.size();
    std::size_t end = at;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

// The text of the reply with `id` (after `from`), "" when there is none.
std::string replyText(FakeChannel& ch, const std::string& id, std::size_t from) {
  auto sent = ch.sent();
  for (std::size_t i = from; i < sent.size(); ++i) {
    auto j = util::parseJsonLossy(sent[i]);
    if (j && j->is_object() && !j->contains("ev") && j->value("id", "") == id) return sent[i];
  }
  return "";
}

// The test's own file calls through the slots as they are now: a plain call may use a copy of
// the slot that the compiler read before the layer was put in.
template <class F>
F slotNow(F& slot) {
  return *static_cast<volatile F*>(&slot);
}
DWORD attributesOf(const std::wstring& p) { return slotNow(__imp_GetFileAttributesW)(p.c_str()); }
bool createNamed(const std::wstring& p, const std::string& data) {
  HANDLE h =
      slotNow(__imp_CreateFileW)(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD put = 0;
  WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &put, nullptr);
  CloseHandle(h);
  return true;
}
std::string readNamed(const std::wstring& p) {
  HANDLE h = slotNow(__imp_CreateFileW)(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "";
  std::string out(4096, '\0');
  DWORD got = 0;
  ReadFile(h, out.data(), static_cast<DWORD>(out.size()), &got, nullptr);
  CloseHandle(h);
  out.resize(got);
  return out;
}

// Wine keeps file names as UTF-8 on the Unix side and cannot store an unpaired surrogate
// (CreateFileW fails with ERROR_FILE_NOT_FOUND; a Unix name that is not UTF-8 lists as U+FFFD).
// Where the system refuses them, this scripted layer sits between the program and the system's
// file calls (the program's import slots, the test's own calls included): it stores each
// unpaired surrogate as a private-use character (U+E000 + its offset from U+D800) and gives it
// back as the surrogate, so the program sees and hands over the very UTF-16 units of NTFS.
class LoneSurrogateNames {
 public:
  LoneSurrogateNames() {
    slots_.patch(&__imp_CreateFileW, &createFile, &realCreateFile);
    slots_.patch(&__imp_GetFileAttributesW, &getAttributes, &realGetAttributes);
    slots_.patch(&__imp_SetFileAttributesW, &setAttributes, &realSetAttributes);
    slots_.patch(&__imp_CreateDirectoryW, &createDirectory, &realCreateDirectory);
    slots_.patch(&__imp_RemoveDirectoryW, &removeDirectory, &realRemoveDirectory);
    slots_.patch(&__imp_DeleteFileW, &deleteFile, &realDeleteFile);
    slots_.patch(&__imp_MoveFileExW, &moveFile, &realMoveFile);
    slots_.patch(&__imp_FindFirstFileExW, &findFirst, &realFindFirst);
    slots_.patch(&__imp_FindNextFileW, &findNext, &realFindNext);
  }

  // Whether the system itself stores such a name in `dir`.
  static bool systemTakes(const std::wstring& dir) {
    std::wstring probe = dir + L"probe-" + wchar_t(0xD800);
    if (!createNamed(probe, "")) return false;
    DeleteFileW(probe.c_str());
    return true;
  }

 private:
  static bool high(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
  static bool low(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
  static std::wstring stored(const wchar_t* p) {
    std::wstring w = p ? p : L"";
    for (std::size_t i = 0; i < w.size(); ++i) {
      if (high(w[i]) && i + 1 < w.size() && low(w[i + 1])) {
        ++i;
      } else if (high(w[i]) || low(w[i])) {
        w[i] = static_cast<wchar_t>(0xE000 + (w[i] - 0xD800));
      }
    }
    return w;
  }
  static void shown(WIN32_FIND_DATAW* fd) {
    for (wchar_t* c = fd->cFileName; *c; ++c)
      if (*c >= 0xE000 && *c <= 0xE7FF) *c = static_cast<wchar_t>(0xD800 + (*c - 0xE000));
  }

  static HANDLE WINAPI createFile(LPCWSTR p, DWORD a, DWORD s, LPSECURITY_ATTRIBUTES sa, DWORD c,
                                  DWORD f, HANDLE t) {
    return realCreateFile(stored(p).c_str(), a, s, sa, c, f, t);
  }
  static DWORD WINAPI getAttributes(LPCWSTR p) { return realGetAttributes(stored(p).c_str()); }
  static BOOL WINAPI setAttributes(LPCWSTR p, DWORD a) {
    return realSetAttributes(stored(p).c_str(), a);
  }
  static BOOL WINAPI createDirectory(LPCWSTR p, LPSECURITY_ATTRIBUTES sa) {
    return realCreateDirectory(stored(p).c_str(), sa);
  }
  static BOOL WINAPI removeDirectory(LPCWSTR p) { return realRemoveDirectory(stored(p).c_str()); }
  static BOOL WINAPI deleteFile(LPCWSTR p) { return realDeleteFile(stored(p).c_str()); }
  static BOOL WINAPI moveFile(LPCWSTR from, LPCWSTR to, DWORD f) {
    return realMoveFile(stored(from).c_str(), stored(to).c_str(), f);
  }
  static HANDLE WINAPI findFirst(LPCWSTR p, FINDEX_INFO_LEVELS l, LPVOID d, FINDEX_SEARCH_OPS o,
                                 LPVOID f, DWORD fl) {
    HANDLE h = realFindFirst(stored(p).c_str(), l, d, o, f, fl);
    if (h != INVALID_HANDLE_VALUE) shown(static_cast<WIN32_FIND_DATAW*>(d));
    return h;
  }
  static BOOL WINAPI findNext(HANDLE h, LPWIN32_FIND_DATAW d) {
    BOOL ok = realFindNext(h, d);
    if (ok) shown(d);
    return ok;
  }

  wintest::ImportSlots slots_;
  static inline decltype(&CreateFileW) realCreateFile;
  static inline decltype(&GetFileAttributesW) realGetAttributes;
  static inline decltype(&SetFileAttributesW) realSetAttributes;
  static inline decltype(&CreateDirectoryW) realCreateDirectory;
  static inline decltype(&RemoveDirectoryW) realRemoveDirectory;
  static inline decltype(&DeleteFileW) realDeleteFile;
  static inline decltype(&MoveFileExW) realMoveFile;
  static inline decltype(&FindFirstFileExW) realFindFirst;
  static inline decltype(&FindNextFileW) realFindNext;
};

// NTFS names may hold unpaired UTF-16 surrogates. The listing names them with \uD800-style
// escapes, and a request that carries the name back as the viewer got it reaches that file.
TEST(WinFiles, NamesWithUnpairedSurrogatesAreListedAndReachedAgain) {
  TempDir d;
  Tools t;
  std::vector<std::string> lines;
  std::mutex linesMu;
  util::enableLogWith([&](std::string_view l) {
    std::lock_guard lk(linesMu);
    lines.emplace_back(l);
  });
  const std::wstring dir = wide(d.str()) + L"\\";
  std::optional<LoneSurrogateNames> scripted;
  if (!LoneSurrogateNames::systemTakes(dir)) scripted.emplace();
  struct Name {
    std::wstring utf16;
    std::string escaped;  // as JSON writes it
  } const names[] = {
      {std::wstring(L"hi-") + wchar_t(0xD800) + L".txt", R"(hi-\ud800.txt)"},
      {std::wstring(L"lo-") + wchar_t(0xDC01) + L".txt", R"(lo-\udc01.txt)"},
      {std::wstring(L"rev-") + wchar_t(0xDE00) + wchar_t(0xD83D), R"(rev-\ude00\ud83d)"},
  };
  for (const auto& n : names)
    ASSERT_TRUE(createNamed(dir + n.utf16, n.escaped)) << n.escaped << ": " << GetLastError();
  std::size_t from = t.ch->count();
  ASSERT_TRUE(t.call({{"id", "l"}, {"op", "fs.list"}, {"path", d.str()}}).value("ok", false));
  std::vector<std::string> listed = rawNames(replyText(*t.ch, "l", from));
  std::vector<std::string> want;
  for (const auto& n : names) want.push_back(n.escaped);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want);

  // Requests written as the viewer writes them: the folder, a backslash, the listed name.
  std::string prefix = util::dumpJson(d.str() + "\\");
  prefix.pop_back();
  auto path = [&](const std::string& escapedName) { return prefix + escapedName + "\""; };
  auto call = [&](const std::string& id, const std::string& rest) {
    std::size_t at = t.ch->count();
    t.ch->text(R"({"id":")" + id + "\"," + rest + "}");
    t.ch->waitReply(id, at, std::chrono::seconds(20));
    return replyText(*t.ch, id, at);
  };
  for (const auto& n : listed) {
    std::size_t at = t.ch->count();
    EXPECT_EQ(call("g", R"("op":"fs.get","path":)" + path(n)),
              R"({"done":true,"id":"g","ok":true})")
        << n;
    std::string got;
    std::string begin;
    auto sent = t.ch->sent();
    for (std::size_t i = at; i < sent.size(); ++i) {
      auto j = *util::parseJsonLossy(sent[i]);
      if (j.value("ev", "") == "fs.begin") begin = sent[i];
      if (j.value("ev", "") == "fs.chunk") got += *util::base64Decode(j["data"].get<std::string>());
    }
    EXPECT_EQ(got, n) << n;  // each file holds its own escaped name
    EXPECT_NE(begin.find("\"name\":\"" + n + "\""), std::string::npos) << begin;
  }

  // Renamed to a name of the viewer's own, uploaded, deleted: each by its escaped name.
  EXPECT_EQ(call("r", R"("op":"fs.rename","path":)" + path(listed[0]) + R"(,"to":)" +
                          path(R"(moved-\udbff)")),
            R"({"id":"r","ok":true})");
  EXPECT_EQ(readNamed(dir + L"moved-" + wchar_t(0xDBFF)), names[0].escaped);
  EXPECT_EQ(attributesOf(dir + names[0].utf16), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(call("m", R"("op":"fs.mkdir","path":)" + path(R"(sub-\udfff\\in-\ud801)")),
            R"({"id":"m","ok":true})");
  const std::wstring sub = dir + L"sub-" + wchar_t(0xDFFF) + L"\\in-" + wchar_t(0xD801);
  DWORD subAttrs = attributesOf(sub);
  EXPECT_TRUE(subAttrs != INVALID_FILE_ATTRIBUTES && (subAttrs & FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(call("p", R"("op":"fs.put","size":2,"path":)" + path(R"(up-\udc00.txt)")),
            R"({"id":"p","ok":true})");
  t.ch->send({{"id", "p"}, {"op", "fs.putchunk"}, {"data", util::base64Encode("up")}});
  EXPECT_EQ(call("p", R"("op":"fs.putend")"),
            R"({"id":"p","ok":true,"path":)" + path(R"(up-\udc00.txt)") + "}");
  EXPECT_EQ(readNamed(dir + L"up-" + wchar_t(0xDC00) + L".txt"), "up");
  for (const auto& n : {listed[1], listed[2], std::string(R"(sub-\udfff)")})
    EXPECT_EQ(call("x" + n.substr(0, 2), R"("op":"fs.delete","path":)" + path(n)),
              R"({"id":"x)" + n.substr(0, 2) + R"(","ok":true})");
  EXPECT_EQ(attributesOf(dir + names[1].utf16), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(attributesOf(dir + names[2].utf16), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(attributesOf(sub), INVALID_FILE_ATTRIBUTES);

  // Messages and the log show such a name with U+FFFD; no unpaired surrogate reaches them.
  std::string failed = call("f", R"("op":"fs.mkdir","path":)" + path(R"(up-\udc00.txt\\x)"));
  std::string dirText = util::dumpJson(d.str());
  dirText = dirText.substr(1, dirText.size() - 2);
  EXPECT_NE(failed.find("\"error\":\"creating " + dirText + "\\\\up-\xEF\xBF\xBD.txt\\\\x: "),
            std::string::npos)
      << failed;
  util::disableLog();
  std::lock_guard lk(linesMu);
  bool received = false;
  for (const auto& l : lines) {
    EXPECT_TRUE(util::isValidUTF8(l)) << util::quote(l);
    if (l.find("tools: received ") != std::string::npos) {
      received = true;
      EXPECT_NE(l.find("up-\xEF\xBF\xBD.txt (2 bytes)"), std::string::npos) << l;
    }
  }
  EXPECT_TRUE(received);
}

// Hostile paths under Wine: a device name writes to the device (CONOUT$ onto the console), "C:"
// is the current folder of drive C:, a drive root is the whole drive. None of them is touched.
TEST(WinFiles, DevicesRelativePathsAndRootsAreRefused) {
  TempDir d;
  Tools t;
  const std::pair<Json, std::string> cases[] = {
      {{{"op", "fs.put"}, {"path", d / "CONOUT$"}, {"size", 1}}, "\"CONOUT$\" is a device name"},
      {{{"op", "fs.put"}, {"path", d / "nul.txt"}}, "\"nul.txt\" is a device name"},
      {{{"op", "fs.mkdir"}, {"path", d / "CON"}}, "\"CON\" is a device name"},
      {{{"op", "fs.get"}, {"path", "\\\\.\\PhysicalDrive0"}}, "device paths are not allowed"},
      {{{"op", "fs.delete"}, {"path", "NUL"}}, "a full path is needed"},
      {{{"op", "fs.delete"}, {"path", "C:"}}, "a full path is needed"},
      {{{"op", "fs.delete"}, {"path", ""}}, "a full path is needed"},
      {{{"op", "fs.mkdir"}, {"path", "C:mkrel"}}, "a full path is needed"},
      {{{"op", "fs.delete"}, {"path", "C:\\"}},
       "a drive's or the file system's root cannot be deleted"},
      {{{"op", "fs.delete"}, {"path", "c:/."}},
       "a drive's or the file system's root cannot be deleted"},
  };
  int n = 0;
  for (const auto& [req, want] : cases) {
    Json r = req;
    const std::string id = "h" + std::to_string(n++);
    r["id"] = id;
    EXPECT_EQ(t.call(r), (Json{{"id", id}, {"error", want}}))
        << r.dump() << "; all sent: " << Json(t.ch->sent()).dump();
  }
  EXPECT_EQ(
      t.call({{"id", "l"}, {"op", "fs.list"}, {"path", "C:"}}),
      (Json{
          {"id", "l"}, {"entries", nullptr}, {"path", "C:."}, {"error", "a full path is needed"}}));
  // Trailing dots and spaces are dropped as the system drops them: the answer names the file.
  ASSERT_TRUE(
      t.call({{"id", "p"}, {"op", "fs.put"}, {"path", d / "tdot.txt."}}).value("ok", false));
  EXPECT_EQ(t.call({{"id", "p"}, {"op", "fs.putend"}})["path"], d / "tdot.txt");
  EXPECT_NE(GetFileAttributesW(wide(d / "tdot.txt").c_str()), INVALID_FILE_ATTRIBUTES);
}

// Past MAX_PATH, and with the system's own words for what failed, with the path.
TEST(WinFiles, LongPathsAndErrorsInTheSystemsWords) {
  TempDir d;
  Tools t;
  std::string deep = d.str();
  while (deep.size() < 300) deep += "\\" + std::string(40, 'd');
  ASSERT_TRUE(t.call({{"id", "m"}, {"op", "fs.mkdir"}, {"path", deep}}).value("ok", false));
  const std::string file = deep + "\\f.txt";
  ASSERT_TRUE(
      t.call({{"id", "p"}, {"op", "fs.put"}, {"path", file}, {"size", 2}}).value("ok", false));
  t.ch->send({{"id", "p"}, {"op", "fs.putchunk"}, {"data", util::base64Encode("hi")}});
  EXPECT_TRUE(t.call({{"id", "p"}, {"op", "fs.putend"}}).value("ok", false));
  auto list = t.call({{"id", "l"}, {"op", "fs.list"}, {"path", deep}});
  ASSERT_TRUE(list.value("ok", false)) << list.dump();
  ASSERT_EQ(list["entries"].size(), 1u);
  EXPECT_EQ(list["entries"][0]["size"], 2);
  EXPECT_EQ(t.call({{"id", "g"}, {"op", "fs.get"}, {"path", file}}),
            (Json{{"done", true}, {"id", "g"}, {"ok", true}}));
  EXPECT_TRUE(t.call({{"id", "r"}, {"op", "fs.rename"}, {"path", file}, {"to", file + "2"}})
                  .value("ok", false));

  const std::string missing = d / "missing.txt";
  auto moved = t.call({{"id", "r"}, {"op", "fs.rename"}, {"path", missing}, {"to", d / "x"}});
  const std::string head = "moving " + missing + " to " + (d / "x") + ": ";
  ASSERT_EQ(moved["error"].get<std::string>().rfind(head, 0), 0u) << moved.dump();
  // The system's own text (FormatMessageW), not a POSIX one.
  EXPECT_NE(moved["error"], head + "Input/output error");
  EXPECT_NE(moved["error"], head + "No such file or directory");
  writeWide(d / "plain", "x");
  auto made = t.call({{"id", "m"}, {"op", "fs.mkdir"}, {"path", d / "plain\\sub"}});
  EXPECT_EQ(made["error"].get<std::string>().rfind("creating " + (d / "plain\\sub") + ": ", 0), 0u)
      << made.dump();
  EXPECT_TRUE(t.call({{"id", "x"}, {"op", "fs.delete"}, {"path", d / std::string(40, 'd')}})
                  .value("ok", false));
  EXPECT_EQ(GetFileAttributesW(wide(d / std::string(40, 'd')).c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(WinFiles, UploadNeverOpensWhatIsAtTheTemporaryName) {
  TempDir d;
  Tools t;
  writeWide(d / "a.txt.orvane-part", "stale");
  ASSERT_TRUE(t.call({{"id", "p"}, {"op", "fs.put"}, {"path", d / "a.txt"}, {"size", 2}})
                  .value("ok", false));
  t.ch->send({{"id", "p"}, {"op", "fs.putchunk"}, {"data", util::base64Encode("ok")}});
  EXPECT_TRUE(t.call({{"id", "p"}, {"op", "fs.putend"}}).value("ok", false));
  EXPECT_EQ(readWide(d / "a.txt"), "ok");
  EXPECT_EQ(readWide(d / "a.txt.orvane-part"), "stale");
}

TEST(WinFiles, PushedFilesLandInDownloadsOrvaneAndNeverReplaceAFile) {
  std::string profile = platform::getEnv("USERPROFILE");
  ASSERT_FALSE(profile.empty());
  const std::string dir = profile + "\\Downloads\\Orvane";
  EXPECT_EQ(session::downloadsDir(), dir);
  auto ch = std::make_shared<FakeChannel>("file");
  util::Event closed;
  session::handleFiles(ch, &closed);
  auto push = [&](const std::string& name, const std::string& data) {
    std::size_t from = ch->count();
    ch->send({{"name", name}, {"size", data.size()}});
    ch->binary(data);
    ch->send({{"done", true}});
    auto s = ch->sent();
    return s.size() > from ? *util::parseJson(s.back()) : Json();
  };
  const std::string first = dir + "\\" + kUnicodeName;
  const std::string second = dir + "\\caf\xC3\xA9-\xE6\x97\xA5\xE6\x9C\xAC (2).txt";
  EXPECT_EQ(push(kUnicodeName, "one"), (Json{{"bytes", 3}, {"ok", true}, {"saved", first}}));
  EXPECT_EQ(push(kUnicodeName, "two")["saved"], second);
  EXPECT_EQ(readWide(first), "one");
  EXPECT_EQ(readWide(second), "two");
  ch->closeNow();
  DeleteFileW(wide(first).c_str());
  DeleteFileW(wide(second).c_str());
}

TEST(WinNet, AdaptersAndTheWakeSocket) {
  auto ifs = platform::listInterfaces();
  ASSERT_TRUE(ifs) << ifs.error().text();
  bool v4 = false;
  for (const auto& i : *ifs)
    for (const auto& a : i.addrs) {
      EXPECT_EQ(a.ip.size(), a.mask.size());
      if (a.ip.size() == 4) v4 = true;
    }
  EXPECT_TRUE(v4) << "no IPv4 address on any adapter";
  // Every usable entry is one of the adapters' IPv4 addresses.
  for (const auto& n : tools::localNets()) {
    EXPECT_EQ(n.mac.size(), 17u);
    EXPECT_NE(n.ip, "127.0.0.1");
  }
  // The wake socket: broadcast switched on before the bind; nothing is sent here.
  bool hooked = false;
  auto s = platform::openUdp4([&](platform::SocketHandle h) {
    hooked = true;
    EXPECT_TRUE(platform::setBroadcast(h));
  });
  EXPECT_TRUE(s) << s.error().text();
  EXPECT_TRUE(hooked);
  EXPECT_EQ(tools::magicPacket({0, 0x11, 0x22, 0x33, 0x44, 0x55}).size(), 102u);
}

}  // namespace
