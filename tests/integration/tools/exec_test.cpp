#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/exec.h"

namespace {

std::string readAll(platform::Process& p) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto r = p.read(buf, sizeof buf);
    if (!r || *r == 0) return out;
    out.append(buf, *r);
  }
}

platform::ProcessPtr start(std::vector<std::string> argv, std::string dir = "") {
  platform::ProcessOptions s;
  s.argv = std::move(argv);
  s.workDir = std::move(dir);
  auto r = platform::startProcess(s);
  EXPECT_TRUE(r.ok()) << (r ? "" : r.error().text());
  return r ? *r : nullptr;
}

TEST(Exec, StdinToMergedOutputAndExitCode) {
  auto p = start({"sh"}, "/tmp");
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->write("pwd; echo out; echo err >&2; exit 7\n").ok());
  EXPECT_EQ(readAll(*p), "/tmp\nout\nerr\n");
  EXPECT_EQ(p->wait(), 7);
  EXPECT_TRUE(p->exited());
  EXPECT_EQ(p->wait(), 7);
  EXPECT_TRUE(p->killTree().ok());  // reaped: nothing to do
}

TEST(Exec, SeparateStderrAndNoStdin) {
  platform::ProcessOptions s;
  s.argv = {"sh", "-c", "cat; echo o; echo e >&2"};
  s.pipeStdin = false;
  s.mergeStderr = false;
  auto r = platform::startProcess(s);
  ASSERT_TRUE(r.ok());
  auto& p = **r;
  EXPECT_EQ(readAll(p), "o\n");
  char buf[16];
  auto e = p.readErr(buf, sizeof buf);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(std::string(buf, *e), "e\n");
  EXPECT_EQ(p.wait(), 0);
}

TEST(Exec, MissingProgramAndFolderReportSystemText) {
  platform::ProcessOptions s;
  s.argv = {"/nonexistent/prog"};
  auto r = platform::startProcess(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "No such file or directory");
  s.argv = {"sh"};
  s.workDir = "/nonexistent-folder";
  r = platform::startProcess(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "No such file or directory");
}

TEST(Exec, KillTreeEndsDescendantsAndWaitReportsNoStatus) {
  auto p = start({"sh", "-c", "sleep 300 & echo $!; wait"});
  ASSERT_TRUE(p);
  std::string line;
  char c;
  while (true) {
    auto r = p->read(&c, 1);
    ASSERT_TRUE(r.ok() && *r == 1);
    if (c == '\n') break;
    line += c;
  }
  pid_t grandchild = std::stoi(line);
  ASSERT_EQ(::kill(grandchild, 0), 0);
  ASSERT_TRUE(p->killTree().ok());
  EXPECT_EQ(p->wait(), -1);
  EXPECT_EQ(readAll(*p), "");  // every writer gone: end of output
  // The grandchild was reparented: it counts as ended once it is gone or a zombie.
  auto alive = [&] {
    std::ifstream f("/proc/" + std::to_string(grandchild) + "/stat");
    std::string stat;
    std::getline(f, stat);
    auto rp = stat.rfind(')');
    return f && rp != std::string::npos && rp + 2 < stat.size() && stat[rp + 2] != 'Z';
  };
  for (int i = 0; i < 200 && alive(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(alive());
}

TEST(Exec, WriteAfterExitFailsWithoutSigpipe) {
  auto p = start({"true"});
  ASSERT_TRUE(p);
  p->wait();
  std::string big(1 << 20, 'x');
  EXPECT_FALSE(p->write(big).ok());  // the process survives: SIGPIPE did not end it
}

TEST(Exec, CloseStdinReleasesBlockedWriter) {
  auto p = start({"sleep", "30"});
  ASSERT_TRUE(p);
  std::string big(1 << 20, 'x');
  std::thread w([&] { EXPECT_FALSE(p->write(big).ok()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  p->closeStdin();
  w.join();
  EXPECT_TRUE(p->killTree().ok());
  EXPECT_EQ(p->wait(), -1);
}

}  // namespace
