// Both programs keep running when their standard output goes away (`orvane-support | head -2`):
// writing to it fails, and the program goes on until a console event ends it normally.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/ws_server.h"

extern char** environ;

using namespace std::chrono_literals;

namespace {

// Starts the program with its standard output on a pipe whose reading end is already closed.
pid_t startWithClosedOutput(std::vector<std::string> argv, std::vector<std::string> env) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  close(fds[0]);
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    if (v.rfind("ORVANE_", 0) != 0) env.push_back(v);
  }
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  return rc == 0 ? pid : -1;
}

// Status of the program's end: "exit N", "signal N", or "running".
std::string outcome(pid_t pid, std::chrono::milliseconds within) {
  auto until = std::chrono::steady_clock::now() + within;
  int st = 0;
  do {
    if (waitpid(pid, &st, WNOHANG) == pid) {
      if (WIFEXITED(st)) return "exit " + std::to_string(WEXITSTATUS(st));
      return "signal " + std::to_string(WTERMSIG(st));
    }
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < until);
  return "running";
}

TEST(OutputGone, ProgramsOutliveAClosedStandardOutput) {
  testsupport::WsServer s;
  s.setAnswer(testsupport::WsServer::Answer::Drop);  // every dial fails: status lines go on
  struct Program {
    std::vector<std::string> argv, env;
  } programs[] = {
      {{ORVANE_SUPPORT_BIN, "-server", s.url()}, {}},
      {{ORVANE_AGENT_BIN, "-server", s.url()},
       {"ORVANE_DEVICE_ID=dev1", "ORVANE_DEVICE_SECRET=secret1"}},
  };
  for (auto& p : programs) {
    std::size_t dials = s.dialCount();
    pid_t pid = startWithClosedOutput(p.argv, p.env);
    ASSERT_GT(pid, 0) << p.argv[0];
    // The banner and the connection-lost lines have been written (and failed) by then.
    EXPECT_TRUE(s.waitDials(dials + 2, 5000ms)) << p.argv[0];
    EXPECT_EQ(outcome(pid, 300ms), "running") << p.argv[0];
    kill(pid, SIGTERM);
    EXPECT_EQ(outcome(pid, 5000ms), "exit 0") << p.argv[0];
    kill(pid, SIGKILL);  // no-op once it has ended
    waitpid(pid, nullptr, WNOHANG);
  }
}

}  // namespace
