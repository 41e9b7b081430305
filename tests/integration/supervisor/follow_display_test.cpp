// The service's supervision with real session workers (the orvane-agent program) on two private
// X servers: when the active session's display changes, the worker on the first display ends
// and a new one works on the second. The session source is scripted by the test; starting the
// workers is the platform's own.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <thread>

#include "agent/supervisor.h"
#include "support/xvfb.h"
#include "util/log.h"

using namespace std::chrono_literals;

namespace {

// The system's worker start with a session source the test moves.
class ScriptedSessions final : public platform::SessionHost {
 public:
  std::optional<platform::ConsoleSession> activeSession() override {
    std::lock_guard lk(mu_);
    return session_;
  }
  util::Result<std::unique_ptr<platform::SessionWorker>> startWorker(
      const std::string& program, const platform::ConsoleSession& s, bool verbose) override {
    return real_->startWorker(program, s, verbose);
  }
  void watch(std::function<void(platform::SessionChange)> changed) override {
    std::lock_guard lk(mu_);
    changed_ = std::move(changed);
  }
  void sendSecureAttention(const platform::ConsoleSession&) override {}

  void move(const platform::ConsoleSession& s) {
    std::function<void(platform::SessionChange)> fn;
    {
      std::lock_guard lk(mu_);
      session_ = s;
      fn = changed_;
    }
    if (fn) fn(platform::SessionChange::Other);
  }

 private:
  std::unique_ptr<platform::SessionHost> real_ = platform::systemSessionHost();
  std::mutex mu_;
  std::optional<platform::ConsoleSession> session_;
  std::function<void(platform::SessionChange)> changed_;
};

// The supervisor's log, searched for the workers' ready reports.
class LogCapture {
 public:
  LogCapture() {
    util::enableLogWith([this](std::string_view s) {
      std::lock_guard lk(mu_);
      text_.append(s);
    });
  }
  ~LogCapture() { util::disableLog(); }
  // The pid of the worker that reported `screen`, waiting for it.
  long waitReady(const std::string& screen) {
    std::regex re("session worker (\\d+) is on its desktop: " + screen);
    for (int i = 0; i < 300; i++) {
      {
        std::lock_guard lk(mu_);
        std::smatch m;
        if (std::regex_search(text_, m, re)) return std::stol(m[1]);
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }
  std::string text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

std::string environOf(long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

bool gone(long pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

}  // namespace

TEST(SupervisorDisplay, TheWorkerFollowsTheActiveSessionsDisplay) {
  testsupport::Xvfb first(1024, 768), second(800, 600);
  if (!first.ok() || !second.ok()) GTEST_SKIP() << "no X server: " << first.why() << second.why();
  LogCapture log;
  ScriptedSessions sessions;
  // The first display's authority file does not exist: the server has no access control, and
  // the worker must be given it all the same.
  sessions.move(
      {.id = "c2", .user = "carol", .display = first.display(), .xauthority = "/nonexistent/xa"});
  agent::SupervisorTiming t;
  t.stopGrace = 5s;
  // Nothing listens on port 9: the worker keeps trying to reach the server meanwhile.
  agent::Supervisor sup(sessions, ORVANE_AGENT_BIN,
                        {.server = "http://127.0.0.1:9",
                         .device = "dev-x",
                         .secret = "s3cret-x",
                         .level = "",
                         .user = ""},
                        t);
  util::Event stop;
  int result = -1;
  std::thread run([&] { result = sup.Run(stop); });

  long a = log.waitReady("1024x768");
  ASSERT_GT(a, 0) << log.text();
  EXPECT_NE(environOf(a).find("DISPLAY=" + first.display() + '\0'), std::string::npos);
  EXPECT_NE(environOf(a).find("XAUTHORITY=/nonexistent/xa"), std::string::npos);

  sessions.move({.id = "c2", .user = "carol", .display = second.display(), .xauthority = ""});
  long b = log.waitReady("800x600");
  ASSERT_GT(b, 0) << log.text();
  EXPECT_NE(a, b);
  EXPECT_TRUE(gone(a)) << "the first worker is still there";
  EXPECT_NE(environOf(b).find("DISPLAY=" + second.display() + '\0'), std::string::npos);
  EXPECT_EQ(environOf(b).find("XAUTHORITY="), std::string::npos);  // none found: none given
  // Its identity came through the channel, not the command line.
  std::ifstream cmd("/proc/" + std::to_string(b) + "/cmdline", std::ios::binary);
  std::string cmdline(std::istreambuf_iterator<char>(cmd), {});
  EXPECT_EQ(cmdline.find("s3cret-x"), std::string::npos);
  EXPECT_EQ(environOf(b).find("s3cret-x"), std::string::npos);

  stop.raise();
  run.join();
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(gone(b));
}
