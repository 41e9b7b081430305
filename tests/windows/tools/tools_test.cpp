// The Windows tools under Wine: shells and scripts through the system's programs, processes,
// services, drives, Unicode names through the file tools and pushed files, adapters and the
// Wake-on-LAN socket.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "integration/tools/fake_channel.h"
#include "platform/environ.h"
#include "platform/exec.h"
#include "platform/fspath.h"
#include "platform/netif.h"
#include "platform/procs.h"
#include "session/files.h"
#include "tools/fs.h"
#include "tools/procs.h"
#include "tools/script.h"
#include "tools/tools.h"
#include "tools/wol.h"
#include "util/text.h"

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
