// The service's supervision of its session worker against a scripted session layer: which
// session the worker is started in, what each session change does, the back-off after a worker
// ends by itself, revoked devices, workers that ignore the request to stop, and the rule that
// two workers (two server links) never live at once.
#include "agent/supervisor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "app/session_worker.h"

using namespace std::chrono_literals;
using platform::ConsoleSession;
using platform::SessionChange;

namespace {

class FakeHost;

// A worker process: it ends when asked (closeInput) unless told to ignore that, or when the
// test ends it, or when killed.
class FakeWorker final : public platform::SessionWorker {
 public:
  FakeWorker(FakeHost* host, int pid, bool obeys, int exitWhenAsked)
      : host_(host), pid_(pid), obeys_(obeys), exitWhenAsked_(exitWhenAsked) {}
  ~FakeWorker() override;

  std::int64_t pid() const override { return pid_; }
  util::Status writeLine(const std::string& line) override {
    std::lock_guard lk(mu_);
    input_.push_back(line);
    cv_.notify_all();
    return util::ok();
  }
  util::Result<std::string> readLine() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !output_.empty() || ended_; });
    if (output_.empty()) return util::fail("end");
    std::string l = output_.front();
    output_.pop_front();
    return l;
  }
  void closeInput() override {
    if (obeys_) exit(exitWhenAsked_);
  }
  std::optional<int> waitExit(util::Duration limit) override {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return ended_; })) return std::nullopt;
    return code_;
  }
  void kill() override { exit(platform::kWorkerKilled); }

  // Test side.
  void exit(int code);
  void say(const std::string& line) {
    std::lock_guard lk(mu_);
    output_.push_back(line);
    cv_.notify_all();
  }
  // Waits for the service's first line.
  std::string firstInput() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 5s, [&] { return !input_.empty(); });
    return input_.empty() ? "" : input_.front();
  }
  bool ended() {
    std::lock_guard lk(mu_);
    return ended_;
  }

 private:
  FakeHost* host_;
  const int pid_;
  const bool obeys_;
  const int exitWhenAsked_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> input_;
  std::deque<std::string> output_;
  bool ended_ = false;
  int code_ = 0;
};

// What the supervisor owns: the host keeps the worker itself for the test to look at.
class WorkerHandle final : public platform::SessionWorker {
 public:
  explicit WorkerHandle(std::shared_ptr<FakeWorker> w) : w_(std::move(w)) {}
  std::int64_t pid() const override { return w_->pid(); }
  util::Status writeLine(const std::string& line) override { return w_->writeLine(line); }
  util::Result<std::string> readLine() override { return w_->readLine(); }
  void closeInput() override { w_->closeInput(); }
  std::optional<int> waitExit(util::Duration limit) override { return w_->waitExit(limit); }
  void kill() override { w_->kill(); }

 private:
  std::shared_ptr<FakeWorker> w_;
};

class FakeHost final : public platform::SessionHost {
 public:
  struct Start {
    FakeWorker* worker;
    ConsoleSession session;
    util::Clock::time_point at;
  };

  std::optional<ConsoleSession> activeSession() override {
    std::lock_guard lk(mu_);
    return session_;
  }
  util::Result<std::unique_ptr<platform::SessionWorker>> startWorker(const std::string& program,
                                                                     const ConsoleSession& s,
                                                                     bool) override {
    std::lock_guard lk(mu_);
    EXPECT_EQ(program, "/opt/orvane-agent");
    if (failStarts_ > 0) {
      failStarts_--;
      starts_.push_back({nullptr, s, util::Clock::now()});
      cv_.notify_all();
      return util::fail("no such program");
    }
    auto w = std::make_shared<FakeWorker>(this, 100 + static_cast<int>(starts_.size()), obeyStop_,
                                          exitWhenAsked_);
    workers_.push_back(w);
    starts_.push_back({w.get(), s, util::Clock::now()});
    live_++;
    maxLive_ = std::max(maxLive_, live_);
    cv_.notify_all();
    return std::unique_ptr<platform::SessionWorker>(std::make_unique<WorkerHandle>(w));
  }
  void watch(std::function<void(SessionChange)> changed) override {
    std::lock_guard lk(mu_);
    changed_ = std::move(changed);
  }
  void sendSecureAttention(const ConsoleSession& s) override {
    std::lock_guard lk(mu_);
    sasSessions_.push_back(s);
  }

  // Test side.
  // The session changes; `ev` is reported unless it is empty (the news has not come yet).
  void setSession(std::optional<ConsoleSession> s, std::optional<SessionChange> ev) {
    std::function<void(SessionChange)> fn;
    {
      std::lock_guard lk(mu_);
      session_ = std::move(s);
      fn = changed_;
    }
    if (fn && ev) fn(*ev);
  }
  // Waits for the n-th start (1-based) and returns it.
  std::optional<Start> waitStart(std::size_t n, util::Duration limit = 5s) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return starts_.size() >= n; })) return std::nullopt;
    return starts_[n - 1];
  }
  std::size_t starts() {
    std::lock_guard lk(mu_);
    return starts_.size();
  }
  void ended() {
    std::lock_guard lk(mu_);
    live_--;
  }
  int live() {
    std::lock_guard lk(mu_);
    return live_;
  }
  int maxLive() {
    std::lock_guard lk(mu_);
    return maxLive_;
  }
  std::vector<ConsoleSession> sas() {
    std::lock_guard lk(mu_);
    return sasSessions_;
  }

  bool obeyStop_ = true;
  int exitWhenAsked_ = 0;
  int failStarts_ = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<ConsoleSession> session_;
  std::function<void(SessionChange)> changed_;
  std::vector<Start> starts_;
  std::vector<std::shared_ptr<FakeWorker>> workers_;
  std::vector<ConsoleSession> sasSessions_;
  int live_ = 0, maxLive_ = 0;
};

FakeWorker::~FakeWorker() { EXPECT_TRUE(ended_) << "a worker was left running"; }

void FakeWorker::exit(int code) {
  {
    std::lock_guard lk(mu_);
    if (ended_) return;
    ended_ = true;
    code_ = code;
    cv_.notify_all();
  }
  host_->ended();
}

const agent::WorkerStart kIdentity{.server = "https://srv.example:8443",
                                   .device = "dev-7",
                                   .secret = "s3cret",
                                   .level = "gold",
                                   .user = "ignored"};

agent::SupervisorTiming fastTiming() {
  agent::SupervisorTiming t;
  t.backoffStart = 20ms;
  t.backoffCap = 160ms;
  t.stableRun = 10s;
  t.stopGrace = 200ms;
  t.recheck = 50ms;
  return t;
}

const ConsoleSession kSignIn{.id = "1", .user = "", .display = "", .xauthority = ""};
const ConsoleSession kAlice{.id = "1", .user = "alice", .display = "", .xauthority = ""};

// Runs the supervisor on a task of its own for the test.
struct Running {
  FakeHost& host;
  agent::Supervisor sup;
  util::Event stop;
  std::thread task;
  int result = -1;
  Running(FakeHost& h, agent::SupervisorTiming t = fastTiming())
      : host(h), sup(h, "/opt/orvane-agent", kIdentity, t) {
    task = std::thread([this] { result = sup.Run(stop); });
  }
  int finish() {
    stop.raise();
    if (task.joinable()) task.join();
    return result;
  }
  ~Running() { finish(); }
};

}  // namespace

TEST(Supervisor, StartsTheWorkerInTheActiveSessionAndEndsItOnStop) {
  FakeHost host;
  host.setSession(kAlice, SessionChange::Other);
  Running r(host);
  auto s = host.waitStart(1);
  ASSERT_TRUE(s && s->worker);
  EXPECT_EQ(s->session, kAlice);
  // The worker's identity and its session's user come on its channel.
  auto start = agent::decodeWorkerStart(s->worker->firstInput());
  ASSERT_TRUE(start) << s->worker->firstInput();
  EXPECT_EQ(start->server, kIdentity.server);
  EXPECT_EQ(start->device, kIdentity.device);
  EXPECT_EQ(start->secret, kIdentity.secret);
  EXPECT_EQ(start->level, kIdentity.level);
  EXPECT_EQ(start->user, "alice");

  // Ctrl+Alt+Del asked by the worker is generated by the service.
  s->worker->say(agent::workerReadyLine("1920x1080"));
  s->worker->say(agent::workerSasLine());
  for (int i = 0; i < 200 && host.sas().empty(); i++) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(host.sas().size(), 1u);
  EXPECT_EQ(host.sas()[0], kAlice);  // in the worker's session

  EXPECT_EQ(r.finish(), 0);
  EXPECT_TRUE(s->worker->ended());
  EXPECT_EQ(host.live(), 0);
  EXPECT_EQ(host.starts(), 1u);
}

TEST(Supervisor, WaitsForASessionBeforeStarting) {
  FakeHost host;
  Running r(host);
  EXPECT_FALSE(host.waitStart(1, 150ms));
  host.setSession(kSignIn, SessionChange::ConsoleConnect);
  auto s = host.waitStart(1);
  ASSERT_TRUE(s && s->worker);
  EXPECT_EQ(agent::decodeWorkerStart(s->worker->firstInput())->user, "");  // nobody logged on
}

TEST(Supervisor, SessionChanges) {
  const ConsoleSession bob{.id = "3", .user = "bob", .display = "", .xauthority = ""};
  const ConsoleSession newSignIn{.id = "2", .user = "", .display = "", .xauthority = ""};
  const ConsoleSession x0{.id = "c1", .user = "carol", .display = ":0", .xauthority = "/a"};
  const ConsoleSession x1{.id = "c1", .user = "carol", .display = ":1", .xauthority = "/a"};
  struct Case {
    const char* name;
    ConsoleSession before;
    SessionChange event;
    std::optional<ConsoleSession> after;
    bool restarted;
  };
  const Case cases[] = {
      {"lock", kAlice, SessionChange::Lock, kAlice, false},
      {"unlock", kAlice, SessionChange::Unlock, kAlice, false},
      {"log-on in the console session", kSignIn, SessionChange::Logon, kAlice, true},
      {"log-off: a new sign-in session", kAlice, SessionChange::Logoff, newSignIn, true},
      {"fast user switching", kAlice, SessionChange::ConsoleConnect, bob, true},
      {"a remote session elsewhere", kAlice, SessionChange::RemoteConnect, kAlice, false},
      {"the console taken remote", kAlice, SessionChange::RemoteConnect, newSignIn, true},
      {"console between sessions", kAlice, SessionChange::ConsoleDisconnect, std::nullopt, false},
      {"another display", x0, SessionChange::Other, x1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    host.setSession(c.before, SessionChange::Other);
    Running r(host);
    auto first = host.waitStart(1);
    ASSERT_TRUE(first && first->worker);
    host.setSession(c.after, c.event);
    if (c.restarted) {
      auto second = host.waitStart(2);
      ASSERT_TRUE(second && second->worker);
      EXPECT_EQ(second->session, *c.after);
      EXPECT_TRUE(first->worker->ended());
      EXPECT_EQ(agent::decodeWorkerStart(second->worker->firstInput())->user, c.after->user);
    } else {
      EXPECT_FALSE(host.waitStart(2, 150ms));
      EXPECT_EQ(first->worker->ended(), !c.after.has_value());
    }
    EXPECT_EQ(r.finish(), 0);
    EXPECT_EQ(host.maxLive(), 1);
  }
}

TEST(Supervisor, RestartsAWorkerThatEndsWithBackOff) {
  FakeHost host;
  auto t = fastTiming();
  t.stableRun = 400ms;
  host.setSession(kAlice, SessionChange::Other);
  Running r(host, t);
  // Waits of 20, 40, 80, 160, 160 ms after each end.
  std::vector<util::Clock::time_point> ends;
  std::vector<util::Duration> gaps;
  for (std::size_t n = 1; n <= 6; n++) {
    auto s = host.waitStart(n);
    ASSERT_TRUE(s && s->worker);
    if (n > 1) gaps.push_back(s->at - ends.back());
    ends.push_back(util::Clock::now());
    s->worker->exit(1);
  }
  const util::Duration want[] = {20ms, 40ms, 80ms, 160ms, 160ms};
  for (std::size_t i = 0; i < gaps.size(); i++) EXPECT_GE(gaps[i], want[i]) << i;
  // A worker that ran long enough starts the back-off afresh.
  auto s = host.waitStart(7);
  ASSERT_TRUE(s && s->worker);
  std::this_thread::sleep_for(450ms);
  auto end = util::Clock::now();
  s->worker->exit(1);
  auto next = host.waitStart(8);
  ASSERT_TRUE(next);
  EXPECT_LT(next->at - end, 150ms);
}

TEST(Supervisor, AWorkerEndedWithItsSessionIsReplacedAtOnce) {
  FakeHost host;
  auto t = fastTiming();
  t.backoffStart = 5s;  // what a failure would wait
  t.backoffCap = 5s;
  const ConsoleSession signIn2{.id = "2", .user = "", .display = "", .xauthority = ""};
  host.setSession(kAlice, SessionChange::Other);
  Running r(host, t);
  auto first = host.waitStart(1);
  ASSERT_TRUE(first && first->worker);
  // The system ends the session's processes before the log-off news arrives.
  host.setSession(signIn2, std::nullopt);
  first->worker->exit(1);
  auto second = host.waitStart(2, 2s);
  ASSERT_TRUE(second && second->worker);
  EXPECT_EQ(second->session, signIn2);
}

TEST(Supervisor, AStartThatFailsIsRetriedWithBackOff) {
  FakeHost host;
  host.failStarts_ = 2;
  host.setSession(kAlice, SessionChange::Other);
  Running r(host);
  auto third = host.waitStart(3);
  ASSERT_TRUE(third && third->worker);
  auto first = host.waitStart(1), second = host.waitStart(2);
  EXPECT_GE(second->at - first->at, 20ms);
  EXPECT_GE(third->at - second->at, 40ms);
}

TEST(Supervisor, RevokedOnlyWhenTheWorkerEndedByItself) {
  {
    SCOPED_TRACE("the worker ends with the revoked code");
    FakeHost host;
    host.setSession(kAlice, SessionChange::Other);
    Running r(host);
    auto s = host.waitStart(1);
    ASSERT_TRUE(s && s->worker);
    s->worker->exit(agent::kExitRevoked);
    r.task.join();
    EXPECT_EQ(r.result, agent::kExitRevoked);
    EXPECT_EQ(host.starts(), 1u);
  }
  {
    SCOPED_TRACE("the worker asked to stop for a session change ends with the same code");
    FakeHost host;
    host.exitWhenAsked_ = agent::kExitRevoked;
    host.setSession(kSignIn, SessionChange::Other);
    Running r(host);
    ASSERT_TRUE(host.waitStart(1));
    host.setSession(kAlice, SessionChange::Logon);
    auto second = host.waitStart(2);
    ASSERT_TRUE(second && second->worker);
    EXPECT_EQ(second->session, kAlice);
    second->worker->exit(0);  // a stop that it did not ask for: restarted
    EXPECT_TRUE(host.waitStart(3));
  }
}

TEST(Supervisor, AWorkerThatIgnoresTheStopIsKilledBeforeTheNextStarts) {
  FakeHost host;
  host.obeyStop_ = false;
  host.setSession(kAlice, SessionChange::Other);
  Running r(host);
  auto first = host.waitStart(1);
  ASSERT_TRUE(first && first->worker);
  auto changed = util::Clock::now();
  host.setSession(ConsoleSession{.id = "4", .user = "dan", .display = "", .xauthority = ""},
                  SessionChange::ConsoleConnect);
  auto second = host.waitStart(2);
  ASSERT_TRUE(second && second->worker);
  EXPECT_GE(second->at - changed, 200ms);  // the grace period, then the kill
  EXPECT_TRUE(first->worker->ended());
  EXPECT_EQ(host.maxLive(), 1);
  // On stop too.
  EXPECT_EQ(r.finish(), 0);
  EXPECT_EQ(host.live(), 0);
}

TEST(Supervisor, WorkerStartLine) {
  auto round = agent::decodeWorkerStart(agent::encodeWorkerStart(kIdentity));
  ASSERT_TRUE(round);
  EXPECT_EQ(round->user, "ignored");
  EXPECT_EQ(round->secret, "s3cret");
  struct Case {
    const char* line;
    const char* error;
  };
  const Case bad[] = {
      {"", "bad start line from the service"},
      {"[1]", "bad start line from the service"},
      {R"({"device":"d","secret":5})", "bad start line from the service"},
      {R"({"device":"d","server":"x"})", "no device identity stored"},
  };
  for (const auto& c : bad) {
    auto r = agent::decodeWorkerStart(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().text(), c.error) << c.line;
  }
}

TEST(Supervisor, ConsentInTheWorker) {
  std::vector<std::pair<std::string, std::string>> asked;
  auto ask = [&](const std::string& name, const std::string& email) {
    asked.emplace_back(name, email);
    return true;
  };
  // Nobody logged on: no, and nobody is asked.
  EXPECT_FALSE(app::workerConsent("", ask)("Tech", "t@example.com"));
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(app::workerConsent("alice", ask)("Tech", "t@example.com"));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, "Tech");
  EXPECT_EQ(asked[0].second, "t@example.com");
}
