// Portable rules of the tools: path cleaning, base64 errors, shell tables, quick places,
// request decoding, listing order, processor figures and the service-control rules.
#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "platform/procs.h"
#include "tools/base64.h"
#include "tools/conn.h"
#include "tools/fs.h"
#include "tools/paths.h"
#include "tools/procs.h"
#include "tools/shells.h"
#include "util/text.h"

namespace {

TEST(Paths, WindowsCleaning) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:/Windows/../Users", "C:\\Users"},
      {"C:\\\\Users\\\\.\\x\\", "C:\\Users\\x"},
      {"c:/", "c:\\"},
      {"C:", "C:."},
      {"C:..\\a", "C:..\\a"},
      {"\\..\\a", "\\a"},
      {"a/b/../../..", ".."},
      {"", "."},
      {"\\\\srv\\share\\dir\\..\\f", "\\\\srv\\share\\f"},
      {"//srv/share", "\\\\srv\\share"},
      {"D:/a/./b//c/..", "D:\\a\\b"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(tools::winClean(in), want) << in;
  EXPECT_EQ(tools::winBase("C:\\Users\\bob\\file.txt"), "file.txt");
  EXPECT_EQ(tools::winBase("C:/dir/"), "dir");
  EXPECT_EQ(tools::winBase("C:\\"), "\\");
}

TEST(Paths, PosixCleaningAndBase) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a//b/./c/..", "/a/b"}, {"/../x", "/x"}, {"a/../../b", "../b"}, {"", "."}, {"/", "/"},
      {"C:\\x", "C:\\x"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(tools::posixClean(in), want) << in;
  EXPECT_EQ(tools::posixBase("/tmp/x.bin"), "x.bin");
  EXPECT_EQ(tools::posixBase("/tmp/dir//"), "dir");
  EXPECT_EQ(tools::posixBase("///"), "/");
  EXPECT_EQ(tools::joinPath("/", "tmp"), "/tmp");
}

// The file tools take full paths only, and never a device: "C:" is the current folder of
// drive C:, CONOUT$ the console, \\.\PhysicalDrive0 a disk.
TEST(Paths, WindowsToolPaths) {
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\Users\\..\\x", "C:\\x"},
      {"c:/a/b", "c:\\a\\b"},
      {"C:\\", "C:\\"},
      {"\\\\srv\\share\\d", "\\\\srv\\share\\d"},
      {"\\\\?\\C:\\a\\q\\..\\w", "C:\\a\\w"},
      {"\\\\?\\UNC\\srv\\share\\f", "\\\\srv\\share\\f"},
      {"C:\\d\\tdot.txt.", "C:\\d\\tdot.txt"},
      {"C:\\d. \\tsp.txt ", "C:\\d\\tsp.txt"},
      {"C:\\x\\console.txt", "C:\\x\\console.txt"},
      {"C:\\x\\COM10", "C:\\x\\COM10"},
      {"C:\\x\\con.d\\..", "error: \"con.d\" is a device name"},
      {"", "error: a full path is needed"},
      {"C:", "error: a full path is needed"},
      {"C:foo", "error: a full path is needed"},
      {"\\Windows", "error: a full path is needed"},
      {"rel\\x", "error: a full path is needed"},
      {"\\\\srv", "error: a full path is needed"},
      {"\\\\.\\PhysicalDrive0", "error: device paths are not allowed"},
      {"\\\\.\\C:\\x", "error: device paths are not allowed"},
      {"\\\\?\\GLOBALROOT\\Device\\Harddisk0", "error: device paths are not allowed"},
      {"//?/Volume{0}/x", "error: device paths are not allowed"},
      {std::string("C:\\a\0b", 6), "error: a path cannot hold control characters"},
  };
  for (const auto& [in, want] : cases) {
    auto r = tools::winToolPath(in);
    EXPECT_EQ(r ? *r : "error: " + r.error().text(), want) << in;
  }
  for (const char* dev : {"CON", "nul.txt", "CONOUT$", "conin$.log", "COM0", "lpt0", "Aux  .x",
                          "NUL...", "COM\xC2\xB9", "lpt\xC2\xB3.txt", "prn:stream"}) {
    EXPECT_TRUE(tools::isWinDeviceName(dev)) << dev;
    auto r = tools::winToolPath(std::string("C:\\x\\") + dev);
    EXPECT_FALSE(r) << dev;
  }
  for (const char* name : {"CONSOLE", "COM", "COM10", "COM\xC2\xB4", "x.con", "nulx", "CONOUT"})
    EXPECT_FALSE(tools::isWinDeviceName(name)) << name;
  for (const char* root : {"C:\\", "\\\\srv\\share", "\\\\srv\\share\\"})
    EXPECT_TRUE(tools::isWinRoot(root)) << root;
  for (const char* notRoot : {"C:\\x", "\\\\srv\\share\\x"})
    EXPECT_FALSE(tools::isWinRoot(notRoot));
}

TEST(Paths, PosixToolPaths) {
  EXPECT_EQ(*tools::posixToolPath("/a/../b//c"), "/b/c");
  EXPECT_EQ(*tools::posixToolPath("/.."), "/");
  for (const char* rel : {"", "a", "./x", "../etc", "~/x"})
    EXPECT_EQ(tools::posixToolPath(rel).error().text(), "a full path is needed") << rel;
  EXPECT_FALSE(tools::posixToolPath(std::string("/a\0b", 4)));
  EXPECT_TRUE(tools::isPosixRoot("/"));
  EXPECT_FALSE(tools::isPosixRoot("/a"));
}

TEST(Base64, DecodesAndReportsPositions) {
  EXPECT_EQ(*tools::decodeBase64(""), "");
  EXPECT_EQ(*tools::decodeBase64("QUJD"), "ABC");
  EXPECT_EQ(*tools::decodeBase64("QUI="), "AB");
  EXPECT_EQ(*tools::decodeBase64("QQ=="), "A");
  EXPECT_EQ(*tools::decodeBase64("QU\r\nJD"), "ABC");
  const std::pair<const char*, const char*> bad[] = {
      {"QUJD*A==", "4"}, {"QUJ", "0"},      {"Q", "0"},     {"QQ=", "3"},
      {"Q===", "1"},     {"QQ==QQ==", "4"}, {"QUJDQ", "4"}, {"QU=D", "2"},
  };
  for (auto [in, pos] : bad) {
    auto r = tools::decodeBase64(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().text(), std::string("illegal base64 data at input byte ") + pos) << in;
  }
}

// Lengths around every step of the vector path (12 bytes a step, 16 read) and every byte value.
TEST(Base64, EncoderMatchesReferenceForEveryTailLength) {
  std::string data;
  for (int n = 0; n < 300; ++n) {
    std::string out = "pre";
    tools::encodeBase64(data, out);
    EXPECT_EQ(out, "pre" + util::base64Encode(data)) << n;
    EXPECT_EQ(*tools::decodeBase64(out.substr(3)), data);
    data += static_cast<char>(n * 37 + 200);
  }
  std::string piece(49152, '\0');
  for (std::size_t i = 0; i < piece.size(); ++i)
    piece[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::string out;
  tools::encodeBase64(piece, out);
  EXPECT_EQ(out, util::base64Encode(piece));
}

TEST(Shells, WindowsTable) {
  auto ps = tools::winShellCommand("", "", "D:");
  ASSERT_TRUE(ps.ok());
  EXPECT_EQ(ps->exec.program, "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  EXPECT_EQ(ps->exec.commandLine,
            "powershell.exe -NoLogo -NoProfile -NoExit -ExecutionPolicy Bypass -Command -");
  EXPECT_EQ(ps->exec.workDir, "D:\\");
  EXPECT_TRUE(ps->prelude);
  EXPECT_EQ(std::string(tools::kPowerShellPrelude).size(), 88u);
  auto cmd = tools::winShellCommand("cmd", "E:\\Win", "");
  ASSERT_TRUE(cmd.ok());
  EXPECT_EQ(cmd->exec.program, "E:\\Win\\System32\\cmd.exe");
  EXPECT_EQ(cmd->exec.commandLine, "cmd.exe /Q /K \"chcp 65001>nul\"");
  EXPECT_EQ(cmd->exec.workDir, "\\");
  EXPECT_FALSE(cmd->prelude);
  auto bad = tools::winShellCommand("bash", "", "");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "unknown shell \"bash\"");
}

TEST(Shells, PosixTable) {
  auto d = tools::posixShellCommand("", "/home/u", {"bash", "sh"});
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->exec.argv, std::vector<std::string>{"bash"});
  EXPECT_EQ(d->exec.workDir, "/home/u");
  EXPECT_FALSE(d->prelude);
  EXPECT_EQ(tools::posixShellCommand("", "/", {"sh"})->exec.argv[0], "sh");
  EXPECT_EQ(tools::posixShellCommand("powershell", "/", {"bash"}).error().text(),
            "unknown shell \"powershell\"");
}

TEST(Shells, TerminalVariants) {
  // On a terminal both Windows shells are interactive; the pipe lines stay as they are above.
  auto ps = tools::winShellCommand("powershell", "", "C:", true);
  ASSERT_TRUE(ps.ok());
  EXPECT_EQ(ps->exec.commandLine, "powershell.exe -NoLogo -NoProfile -ExecutionPolicy Bypass");
  EXPECT_FALSE(ps->prelude);
  auto cmd = tools::winShellCommand("cmd", "", "C:", true);
  ASSERT_TRUE(cmd.ok());
  EXPECT_EQ(cmd->exec.commandLine, "cmd.exe /K \"chcp 65001>nul\"");

  struct Size {
    std::int64_t cols, rows;
    bool ok;
  } sizes[] = {{1, 1, true},   {80, 24, true},    {1000, 1000, true}, {0, 24, false},
               {80, 0, false}, {1001, 24, false}, {80, -1, false},    {4294967376, 24, false}};
  for (const auto& s : sizes) {
    auto st = tools::checkTerminalSize(s.cols, s.rows);
    EXPECT_EQ(st.ok(), s.ok) << s.cols << "x" << s.rows;
    if (!st.ok()) {
      EXPECT_EQ(st.error().text(), "bad terminal size");
    }
  }
}

TEST(Shells, IncompleteUTF8TailHeldBack) {
  struct Case {
    std::string text;
    std::size_t tail;
  } cases[] = {
      {"", 0},
      {"abc", 0},
      {"a\xC3", 1},      // the first of two bytes
      {"a\xC3\xA9", 0},  // complete
      {"\xE2\x82", 2},   // two of three
      {"\xE2\x82\xAC", 0},
      {"\xF0\x9F\x98", 3},  // three of four
      {"\xF0\x9F\x98\x80", 0},
      {"x\x82", 0},  // a stray continuation byte: nothing to wait for
      {"x\xFF", 0},  // never a lead byte
      {"\x80\x80\x80\x80", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(tools::incompleteUTF8Tail(c.text), c.tail) << c.text.size();
}

TEST(QuickPlaces, WindowsList) {
  auto has = [](const std::string& p) { return p == "C:\\Users\\ann"; };
  auto with = tools::winQuickPlaces("", "ann", "C:\\Windows", has);
  ASSERT_EQ(with.size(), 6u);
  EXPECT_EQ(with[0].label, "ann's Desktop");
  EXPECT_EQ(with[0].path, "C:\\Users\\ann\\Desktop");
  EXPECT_EQ(with[2].path, "C:\\Users\\ann\\Documents");
  EXPECT_EQ(with[3].path, "C:\\Users");
  EXPECT_EQ(with[4].path, "C:\\Program Files");
  EXPECT_EQ(with[5].path, "C:\\Windows\\Temp");
  auto nobody = tools::winQuickPlaces("D:", "", "", has);
  ASSERT_EQ(nobody.size(), 3u);
  EXPECT_EQ(nobody[0].label, "All users");
  EXPECT_EQ(nobody[0].path, "D:\\Users");
  EXPECT_EQ(nobody[2].path, "\\Temp");
}

TEST(QuickPlaces, PosixListsOnlyPresentFolders) {
  auto has = [](const std::string& p) { return p == "/home/u/Downloads"; };
  auto l = tools::posixQuickPlaces("u", "/home/u", has);
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].label, "u's Downloads");
  EXPECT_EQ(l[0].path, "/home/u/Downloads");
  EXPECT_EQ(l[1].path, "/");
  EXPECT_EQ(l[2].path, "/tmp");
}

TEST(ToolReq, StrictDecoding) {
  auto r = tools::decodeToolReq(R"({"id":"1","op":"fs.put","size":12,"pid":5,"extra":[1]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->op, "fs.put");
  EXPECT_EQ(r->size, 12);
  EXPECT_TRUE(tools::decodeToolReq("null"));  // every field empty: an unknown operation
  for (const char* bad : {"", "x", "[]", R"({"op":1})", R"({"size":1.5})", R"({"pid":"3"})",
                          R"({"size":9223372036854775808})"})
    EXPECT_FALSE(tools::decodeToolReq(bad)) << bad;

  auto pty = tools::decodeToolReq(R"({"op":"shell.start","pty":{"cols":80,"rows":24,"x":1}})");
  ASSERT_TRUE(pty && pty->pty);
  EXPECT_EQ(*pty->pty, std::make_pair(std::int64_t{80}, std::int64_t{24}));
  EXPECT_FALSE(tools::decodeToolReq(R"({"op":"shell.start"})")->pty);
  EXPECT_FALSE(tools::decodeToolReq(R"({"op":"shell.start","pty":null})")->pty);
  auto resize = tools::decodeToolReq(R"({"op":"shell.resize","cols":132,"rows":40})");
  ASSERT_TRUE(resize);
  EXPECT_EQ(resize->cols, 132);
  EXPECT_EQ(resize->rows, 40);
  for (const char* bad :
       {R"({"pty":true})", R"({"pty":{"cols":"80"}})", R"({"pty":[80,24]})", R"({"cols":1.5})"})
    EXPECT_FALSE(tools::decodeToolReq(bad)) << bad;
}

// The Windows rule keeps a path's escaped unpaired surrogates (WTF-8), in `path` and `to` only;
// the POSIX rule, and every other field, reads them as U+FFFD.
TEST(ToolReq, WindowsPathsKeepUnpairedSurrogates) {
  const std::string R = "\xEF\xBF\xBD";
  const char* text =
      R"({"id":"\ud800","op":"fs.rename","path":"C:\\d\\a\ud800b\ufffd","to":"C:\\\udc01","data":"\udc01",)"
      R"("name":"\udbff","x":{"path":"\ud801"}})";
  auto w = tools::decodeToolReq(text, true);
  ASSERT_TRUE(w);
  const std::string lone = "\xED\xA0\x80";          // U+D800 in WTF-8
  EXPECT_EQ(w->path, "C:\\d\\a" + lone + "b" + R);  // an escaped U+FFFD stays one
  EXPECT_EQ(w->to, "C:\\\xED\xB0\x81");
  EXPECT_EQ(w->id, R);
  EXPECT_EQ(w->data, R);
  EXPECT_EQ(w->name, R);
  EXPECT_EQ(util::dumpJson(tools::pathValue(w->path)).find("\\ud800") != std::string::npos,
            tools::kWtf8Paths);
  auto p = tools::decodeToolReq(text, false);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->path, "C:\\d\\a" + R + "b" + R);
  EXPECT_EQ(p->to, "C:\\" + R);
  // Bytes that are not UTF-8 stay U+FFFD either way.
  auto raw = tools::decodeToolReq("{\"path\":\"/x\xED\xA0\x80\"}", true);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->path, "/x" + R + R + R);
}

TEST(Listing, FoldersFirstThenCaseInsensitive) {
  std::vector<tools::fsEntry> e = {
      {"b.txt", false, 0, 0}, {"A.txt", false, 0, 0}, {"z", true, 0, 0}, {"Y", true, 0, 0}};
  tools::sortEntries(e);
  std::vector<std::string> names;
  for (auto& x : e) names.push_back(x.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Y", "z", "A.txt", "b.txt"}));
}

TEST(Processes, CpuFormula) {
  using namespace std::chrono;
  EXPECT_DOUBLE_EQ(tools::cpuPercent(0, 5'000'000, milliseconds(500)), 100.0);
  EXPECT_DOUBLE_EQ(tools::cpuPercent(1000, 1000 + 2'500'000, milliseconds(500)), 50.0);
  EXPECT_DOUBLE_EQ(tools::cpuPercent(0, 10'000'000, milliseconds(500)), 200.0);
  EXPECT_DOUBLE_EQ(tools::cpuPercent(9, 3, milliseconds(500)), 0.0);  // pid reused
}

// Ids outside the system's range would wrap when narrowed (2^32 to 0, the agent's own process
// group; 2^32 - 1 to -1, every process): they are refused as system processes are.
TEST(Processes, KillRefusesSystemAndOutOfRangeIds) {
  std::vector<std::int64_t> refused = {4,
                                       0,
                                       -1,
                                       -3,
                                       (1LL << 32),
                                       (1LL << 32) + 4,
                                       (1LL << 32) + 5,
                                       std::numeric_limits<std::int64_t>::max(),
                                       std::numeric_limits<std::int64_t>::min()};
#ifndef _WIN32
  for (std::int64_t pid : {(1LL << 31), (1LL << 31) + 5, (1LL << 32) - 1}) refused.push_back(pid);
#endif
  for (std::int64_t pid : refused) {
    auto s = tools::killProc(pid);
    ASSERT_FALSE(s) << pid;
    EXPECT_EQ(s.error().text(), "that is a system process") << pid;
  }
  // The largest id is the platform's to decide (no such process here).
  auto top = tools::killProc(platform::kMaxProcessId);
  ASSERT_FALSE(top);
  EXPECT_NE(top.error().text(), "that is a system process");
}

// Ending the agent (or the console host its console lives in) ends it without an answer.
TEST(Processes, OwnProcessAndItsConsoleHostAreRefused) {
  const std::vector<platform::ProcEntry> procs = {
      {1, 0, "explorer.exe"},  {10, 1, "cmd.exe"},  {11, 10, "conhost.exe"}, {20, 10, "agent.exe"},
      {21, 20, "ConHost.exe"}, {22, 20, "cmd.exe"}, {30, 22, "conhost.exe"}, {40, 1, "conhost.exe"},
  };
  const std::pair<std::int64_t, const char*> cases[] = {
      {20, "the agent's own process cannot be ended"},
      {21, "the agent's console host cannot be ended"},
      {11, "the agent's console host cannot be ended"},
      {10, ""},  // the parent on the same console: ending it leaves the agent running
      {22, ""},  // a shell the agent started, and its own console host
      {30, ""},
      {40, ""},  // a console host of another console
  };
  for (auto [pid, want] : cases) {
    auto s = tools::refuseOwnProcess(pid, 20, {10, 20}, procs);
    EXPECT_EQ(s ? "" : s.error().text(), want) << pid;
  }
  auto self = tools::killProc(platform::currentProcessId());
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().text(), "the agent's own process cannot be ended");
}

// A service manager whose services change state only when told to.
class FakeServices : public platform::ServiceManager {
 public:
  std::map<std::string, std::string> states{{"web", "stopped"}, {"OrvaneAgent", "running"}};
  bool stuck = false;  // stop and start requests are accepted but never take effect
  std::vector<std::string> calls;

  util::Result<std::vector<platform::ServiceInfo>> list() override {
    return std::vector<platform::ServiceInfo>{};
  }
  util::Status open(const std::string& n) override {
    if (!states.count(n)) return util::fail("Unit " + n + ".service not found.");
    return util::ok();
  }
  util::Result<std::string> state(const std::string& n) override { return states[n]; }
  util::Status start(const std::string& n) override {
    calls.push_back("start " + n);
    if (!stuck) states[n] = "running";
    return util::ok();
  }
  util::Status stop(const std::string& n) override {
    calls.push_back("stop " + n);
    if (!stuck) states[n] = "stopped";
    return util::ok();
  }
  util::Status setStartType(const std::string& n, const std::string& t) override {
    calls.push_back(t + " " + n);
    return util::ok();
  }
};

struct ServiceRules : ::testing::Test {
  std::shared_ptr<FakeServices> fake = std::make_shared<FakeServices>();
  tools::ServiceConnector connect = [this]() -> util::Result<platform::ServiceManagerPtr> {
    return platform::ServiceManagerPtr(fake);
  };
  tools::Timing timing = [] {
    tools::Timing t;
    t.svcPoll = std::chrono::milliseconds(1);
    return t;
  }();
  std::string ctl(const std::string& name, const std::string& action) {
    auto s = tools::controlService(connect, name, action, timing);
    return s ? "ok" : s.error().text();
  }
};

TEST_F(ServiceRules, OwnServiceGuard) {
  for (const char* a : {"stop", "restart", "manual", "disabled", "auto", "pause"})
    EXPECT_EQ(ctl("orvaneagent", a), "stopping the Orvane service would end this connection") << a;
  EXPECT_EQ(ctl("OrvaneAgent", "start"), "ok");
  EXPECT_EQ(fake->calls, std::vector<std::string>{"start OrvaneAgent"});
  // The systemd backend lists and accepts the unit's full name.
  fake->states["OrvaneAgent.service"] = "running";
  for (const char* n : {"OrvaneAgent.service", "orvaneagent.SERVICE"})
    for (const char* a : {"stop", "restart", "disabled"})
      EXPECT_EQ(ctl(n, a), "stopping the Orvane service would end this connection") << n << a;
  EXPECT_EQ(ctl("OrvaneAgent.service", "start"), "ok");
  EXPECT_EQ(ctl("OrvaneAgentX.service", "stop"), "Unit OrvaneAgentX.service.service not found.");
}

// A NUL ends the name in the service manager: "OrvaneAgent\0x" would pass the guard and act
// on the agent's own service. Nothing with a control character reaches the manager.
TEST_F(ServiceRules, NamesWithControlCharactersNeverReachTheManager) {
  bool connected = false;
  tools::ServiceConnector watch = [&]() -> util::Result<platform::ServiceManagerPtr> {
    connected = true;
    return platform::ServiceManagerPtr(fake);
  };
  for (std::string name : {std::string("OrvaneAgent\0x", 13), std::string("web\0x", 5),
                           std::string("web\n"), std::string("web\x7F")}) {
    for (const char* a : {"manual", "stop", "start"}) {
      auto s = tools::controlService(watch, name, a, timing);
      ASSERT_FALSE(s) << a;
      EXPECT_EQ(s.error().text(), "a service name cannot hold control characters") << a;
    }
  }
  EXPECT_FALSE(connected);
  EXPECT_TRUE(fake->calls.empty());
}

TEST_F(ServiceRules, ActionsAndErrors) {
  EXPECT_EQ(ctl("web", "pause"), "unknown action \"pause\"");
  EXPECT_EQ(ctl("nope", "start"), "Unit nope.service not found.");
  EXPECT_EQ(ctl("web", "restart"), "ok");  // stopped: only started
  EXPECT_EQ(fake->calls, std::vector<std::string>{"start web"});
  EXPECT_EQ(ctl("web", "manual"), "ok");
  EXPECT_EQ(fake->states["web"], "running");
  fake->calls.clear();
  EXPECT_EQ(ctl("web", "restart"), "ok");
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"stop web", "start web"}));
  fake->stuck = true;
  EXPECT_EQ(ctl("web", "stop"), "web didn't reach the stopped state in 15 seconds");
  EXPECT_EQ(ctl("web", "restart"), "web didn't reach the stopped state in 15 seconds");
  fake->states["web"] = "stopped";
  EXPECT_EQ(ctl("web", "start"), "web didn't reach the running state in 15 seconds");
  tools::ServiceConnector down = []() -> util::Result<platform::ServiceManagerPtr> {
    return util::fail("No such file or directory");
  };
  EXPECT_EQ(tools::controlService(down, "web", "stop", timing).error().text(),
            "No such file or directory");
  EXPECT_EQ(tools::listServices(down).error().text(), "No such file or directory");
}

}  // namespace

namespace {

// A file system in memory, as Windows shows it: "/top/j" is a junction to "/other", which
// the walk must never enter (the system's own walk on mingw follows it).
struct ScriptedTree {
  using K = platform::NodeKind;
  std::map<std::string, K> nodes;
  std::map<std::string, std::string> failRemove;  // path -> the system's error
  std::vector<std::string> removed, listed;

  tools::treeLayer layer() {
    tools::treeLayer l;
    l.kind = [this](const std::string& p) -> util::Result<K> {
      auto it = nodes.find(p);
      return it == nodes.end() ? K::missing : it->second;
    };
    l.items = [this](const std::string& p) -> util::Result<std::vector<platform::DirItem>> {
      listed.push_back(p);
      if (nodes[p] != K::folder) return util::fail("The directory name is invalid.");
      std::vector<platform::DirItem> out;
      for (const auto& [path, kind] : nodes)
        if (path.size() > p.size() + 1 && path.compare(0, p.size() + 1, p + "/") == 0 &&
            path.find('/', p.size() + 1) == std::string::npos)
          out.push_back({path.substr(p.size() + 1), kind});
      return out;
    };
    l.remove = [this](const std::string& p, K) -> util::Status {
      if (failRemove.count(p)) return util::fail(failRemove[p]);
      if (nodes[p] == K::folder)
        for (const auto& [path, _] : nodes)
          if (path.compare(0, p.size() + 1, p + "/") == 0)
            return util::fail("The directory is not empty.");
      nodes.erase(p);
      removed.push_back(p);
      return util::ok();
    };
    return l;
  }
};

TEST(DeleteTree, LinksAreRemovedNeverEntered) {
  if (tools::pathSeparator() != "/") GTEST_SKIP() << "the scripted tree uses / paths";
  using K = platform::NodeKind;
  ScriptedTree t;
  t.nodes = {{"/top", K::folder},     {"/top/a.txt", K::file}, {"/top/j", K::link},
             {"/top/sub", K::folder}, {"/top/sub/b", K::file}, {"/top/sub/l", K::link},
             {"/other", K::folder},   {"/other/keep", K::file}};
  ASSERT_TRUE(tools::deleteTree("/top", t.layer()));
  EXPECT_EQ(t.nodes, (std::map<std::string, K>{{"/other", K::folder}, {"/other/keep", K::file}}));
  EXPECT_EQ(t.listed, (std::vector<std::string>{"/top", "/top/sub"}));
  EXPECT_TRUE(tools::deleteTree("/gone", t.layer()));  // missing: no error
  // A link given itself is removed as a link.
  t.nodes["/lnk"] = K::link;
  ASSERT_TRUE(tools::deleteTree("/lnk", t.layer()));
  EXPECT_EQ(t.nodes.count("/other/keep"), 1u);
}

TEST(DeleteTree, AFailureStopsAndNamesWhereItStopped) {
  if (tools::pathSeparator() != "/") GTEST_SKIP() << "the scripted tree uses / paths";
  using K = platform::NodeKind;
  ScriptedTree t;
  t.nodes = {{"/top", K::folder}, {"/top/a", K::file}, {"/top/b", K::file}, {"/top/c", K::file}};
  t.failRemove["/top/b"] = "Access is denied.";
  auto s = tools::deleteTree("/top", t.layer());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "deleting stopped at /top/b: Access is denied.");
  EXPECT_EQ(t.nodes.count("/top"), 1u);
  EXPECT_EQ(t.nodes.count("/top/b"), 1u);
}

}  // namespace
