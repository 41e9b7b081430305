// Script tasks with real child processes through the POSIX shells.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <regex>

#include "agent/unattended.h"
#include "tools/script.h"
#include "util/log.h"
#include "util/text.h"

using namespace std::chrono_literals;

namespace {

bool fileExists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Gone or a zombie waiting for its reaper.
bool processGone(long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return true;
  std::string line;
  std::getline(f, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

std::vector<util::Json> runExec(const agent::ExecRequest& m) {
  std::vector<util::Json> sent;
  agent::runExec(m, [&](const util::Json& j) { sent.push_back(j); });
  return sent;
}

}  // namespace

TEST(ScriptRun, EchoAndExitCodes) {
  auto r = tools::RunScript("sh", "echo hi", 10s);
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.output, "hi\n");
  EXPECT_FALSE(r.error);

  r = tools::RunScript("bash", "echo out; echo err >&2; exit 3", 10s);
  EXPECT_EQ(r.exit, 3);
  EXPECT_EQ(r.output, "out\nerr\n");
  EXPECT_FALSE(r.error);

  // A death by signal has no exit status: -1, and no error.
  r = tools::RunScript("sh", "kill -9 $$", 10s);
  EXPECT_EQ(r.exit, -1);
  EXPECT_FALSE(r.error);

  // Invalid bytes come back as one U+FFFD per run.
  r = tools::RunScript("bash", "printf 'a\\377\\376b'", 10s);
  EXPECT_EQ(r.output,
            "a\xEF\xBF\xBD"
            "b");
}

TEST(ScriptRun, ScriptFileIsPrivateAndDeleted) {
  auto r = tools::RunScript("sh", "echo \"$0\"; stat -c %a \"$0\"", 10s);
  ASSERT_EQ(r.exit, 0) << r.output;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.output, m, std::regex("(.*/orvane-task-[^/]+\\.sh)\n700\n")))
      << r.output;
  EXPECT_FALSE(fileExists(m[1]));
}

TEST(ScriptRun, TimeLimitEndsTheWholeTree) {
  std::string pidFile = ::testing::TempDir() + "orvane-grandchild.pid";
  std::remove(pidFile.c_str());
  auto start = std::chrono::steady_clock::now();
  auto r = tools::RunScript(
      "sh", "sleep 60 &\necho $! > " + pidFile + "\necho started\nsleep 60\necho never", 1s);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit, -1);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "timed out after 1s");
  EXPECT_EQ(r.output, "started\n");
  EXPECT_LT(took, 30s);  // not waiting for the sleeps: only a hang guard
  std::ifstream f(pidFile);
  long pid = 0;
  ASSERT_TRUE(f >> pid);
  for (int i = 0; i < 50 && !processGone(pid); i++) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(processGone(pid));
  std::remove(pidFile.c_str());

  r = tools::RunScript("sh", "sleep 60", 300ms);
  EXPECT_EQ(r.error->text(), "timed out after 300ms");
}

// A descendant that leaves the process group survives the kill at the limit and keeps the
// output pipe open: the result still comes, a grace after the limit.
TEST(ScriptRun, AnEscapedDescendantCannotHoldBackTheResult) {
  std::string pidFile = ::testing::TempDir() + "orvane-escaped.pid";
  std::remove(pidFile.c_str());
  tools::ScriptTiming t;
  t.outputGrace = 100ms;
  auto start = std::chrono::steady_clock::now();
  auto r = tools::RunScript(
      "sh", "setsid sleep 30 &\necho $! > " + pidFile + "\necho started\nsleep 60", 300ms, t);
  auto took = std::chrono::steady_clock::now() - start;
  std::ifstream f(pidFile);
  long pid = 0;
  ASSERT_TRUE(f >> pid);
  ASSERT_FALSE(processGone(pid));  // it did escape
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  std::remove(pidFile.c_str());
  EXPECT_EQ(r.exit, -1);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "timed out after 300ms");
  EXPECT_EQ(r.output, "started\n");
  EXPECT_LT(took, 3s);
}

TEST(ScriptRun, OutputCap) {
  const std::string marker(tools::capBuf::kMarker);
  // More than the limit at once.
  auto r = tools::RunScript("bash", "head -c 70000 /dev/zero | tr '\\0' a", 10s);
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.output, std::string(65536, 'a') + marker);
  // Exactly the limit, then more later: no marker.
  r = tools::RunScript("bash", "head -c 65536 /dev/zero | tr '\\0' a; sleep 0.3; echo more", 10s);
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.output, std::string(65536, 'a'));
}

TEST(ScriptExec, Messages) {
  struct Case {
    std::string shell;
  } unsupported[] = {{""}, {"cmd"}, {"powershell"}, {"SH"}};
  for (const auto& c : unsupported) {
    auto sent = runExec({"t1", c.shell, "echo hi", 30});
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], (util::Json{{"type", "exec_started"}, {"id", "t1"}}));
    EXPECT_EQ(sent[1], (util::Json{{"type", "exec_result"},
                                   {"id", "t1"},
                                   {"exit", -1},
                                   {"output", ""},
                                   {"error", "shell " + util::quote(c.shell) +
                                                 " isn't available on this computer"}}));
  }
  EXPECT_EQ(util::dumpJson(runExec({"t2", "", "", 0})[1]["error"]),
            "\"shell \\\"\\\" isn't available on this computer\"");

  auto sent = runExec({"t3", "sh", "echo hi", 0});
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["type"], "exec_started");
  EXPECT_EQ(sent[1],
            (util::Json{{"type", "exec_result"}, {"id", "t3"}, {"exit", 0}, {"output", "hi\n"}}));

  sent = runExec({"t4", "sh", "exit 3", -5});
  EXPECT_EQ(sent[1],
            (util::Json{{"type", "exec_result"}, {"id", "t4"}, {"exit", 3}, {"output", ""}}));

  sent = runExec({"t5", "sh", "echo begun; sleep 30", 1});
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], (util::Json{{"type", "exec_result"},
                                 {"id", "t5"},
                                 {"exit", -1},
                                 {"output", "begun\n"},
                                 {"error", "timed out after 1s"}}));
}

TEST(ScriptExec, FileGoneBeforeResultAndScriptNotLogged) {
  std::string logPath = ::testing::TempDir() + "orvane-exec-log.txt";
  FILE* logFile = std::fopen(logPath.c_str(), "w+");
  ASSERT_TRUE(logFile);
  util::enableLogTo(fileno(logFile));

  bool checked = false;
  const std::string script = "echo \"$0\" # token=hunter2";
  agent::runExec({"t6", "sh", script, 5}, [&](const util::Json& j) {
    if (j["type"] != "exec_result") return;
    std::string path = util::trimSpace(j["output"].get<std::string>());
    ASSERT_NE(path.find("orvane-task-"), std::string::npos) << path;
    EXPECT_FALSE(fileExists(path)) << path;
    checked = true;
  });
  util::disableLog();
  EXPECT_TRUE(checked);

  std::fflush(logFile);
  std::ifstream f(logPath);
  std::string log((std::istreambuf_iterator<char>(f)), {});
  std::fclose(logFile);
  std::remove(logPath.c_str());
  EXPECT_NE(log.find("task t6: running sh script (" + std::to_string(script.size()) + " bytes)"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
}
