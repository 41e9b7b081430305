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
