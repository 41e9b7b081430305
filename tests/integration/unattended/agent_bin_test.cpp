// The orvane-agent executable against the development server on loopback: it comes online,
// answers the server's script and wake tasks, keeps its secret to itself and ends with
// status 3 once the device is removed (by a "revoked" message or a 403 at the upgrade). As a
// service (`orvane-agent service`) the same happens through its session worker.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/exec.h"
#include "support/xvfb.h"
#include "util/json.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kSecret = "s3cret-7f3a9c";
const std::string kRevokedLine = "  \xE2\x80\xA2 This device was removed from its account.\n";
const std::string kOnlineLine = "  \xE2\x80\xA2 Online \xE2\x80\x94 ready for remote access\n";

// A child process whose combined output is collected on a task of its own.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    platform::ProcessOptions opts;
    opts.argv = std::move(argv);
    opts.pipeStdin = false;
    auto p = platform::startProcess(opts);
    if (!p) {
      err_ = p.error().text();
      return;
    }
    proc_ = *p;
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        auto n = proc_->read(buf, sizeof buf);
        if (!n || *n == 0) break;
        std::lock_guard lk(mu_);
        out_.append(buf, *n);
        cv_.notify_all();
      }
      int code = proc_->wait();
      std::lock_guard lk(mu_);
      code_ = code;
      done_ = true;
      cv_.notify_all();
    });
  }
  ~Child() {
    if (proc_) (void)proc_->killTree();
    if (reader_.joinable()) reader_.join();
  }

  bool started() const { return proc_ != nullptr; }
  std::int64_t pid() const { return proc_->pid(); }
  void terminate() { ::kill(static_cast<pid_t>(proc_->pid()), SIGTERM); }
  const std::string& startError() const { return err_; }

  bool waitOutput(const std::string& part, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      return out_.find(part) != std::string::npos || done_;
    }) && out_.find(part) != std::string::npos;
  }
  // The exit code, or -100 when it has not ended within the timeout.
  int waitExit(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return done_; });
    return done_ ? code_ : -100;
  }
  std::string output() {
    std::lock_guard lk(mu_);
    return out_;
  }

 private:
  platform::ProcessPtr proc_;
  std::string err_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool done_ = false;
  int code_ = 0;
};

std::string runCurl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"curl", "-s", "--max-time", "10"};
  argv.insert(argv.end(), args.begin(), args.end());
  Child c(argv);
  c.waitExit(15s);
  return c.output();
}

class AgentBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("orvane-agent-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    devices_ = (dir_ / "devices.json").string();
    std::ofstream(devices_) << util::dumpJson(util::Json{{"dev1", {{"secret", kSecret}}}});
    server_ = std::make_unique<Child>(std::vector<std::string>{
        ORVANE_DEVSERVER_BIN, "-listen", "127.0.0.1:0", "-devices", devices_});
    ASSERT_TRUE(server_->started()) << server_->startError();
    ASSERT_TRUE(server_->waitOutput("\n", 10s)) << server_->output();
    std::string line = server_->output();
    auto at = line.find("http://127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << line;
    url_ = line.substr(at, line.find('\n', at) - at);
  }
  void TearDown() override {
    server_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::unique_ptr<Child> agent(const std::string& device, const std::string& secret,
                               bool verbose = false) {
    std::vector<std::string> argv{"env", "-u", "ORVANE_DEVICE_ID", "-u", "ORVANE_DEVICE_SECRET"};
    if (!device.empty()) argv.push_back("ORVANE_DEVICE_ID=" + device);
    if (!secret.empty()) argv.push_back("ORVANE_DEVICE_SECRET=" + secret);
    argv.insert(argv.end(), {ORVANE_AGENT_BIN, "-server", url_});
    if (verbose) argv.push_back("-v");
    return std::make_unique<Child>(argv);
  }

  // The service as its systemd unit runs it: the identity in the environment, the display too
  // (logind manages no seat here).
  std::unique_ptr<Child> service(const std::string& display) {
    return std::make_unique<Child>(std::vector<std::string>{
        "env", "ORVANE_DEVICE_ID=dev1", std::string("ORVANE_DEVICE_SECRET=") + kSecret,
        "ORVANE_SERVER=" + url_, "DISPLAY=" + display, ORVANE_AGENT_BIN, "service", "-v"});
  }

  // Runs a script on the device; its exec_result.
  util::Json exec(const std::string& id, const std::string& script) {
    runCurl({"-X", "POST", "-d",
             util::dumpJson({{"id", id}, {"shell", "sh"}, {"script", script}, {"timeout", 30}}),
             url_ + "/api/devices/dev1/exec"});
    return waitMessage("exec_result", id);
  }

  // Polls the device's message log until a message of this type shows up.
  util::Json waitMessage(const std::string& type, const std::string& id) {
    for (int i = 0; i < 100; i++) {
      auto j = util::parseJson(runCurl({url_ + "/api/devices/dev1/messages"}));
      if (j && j->is_array())
        for (const auto& m : *j)
          if (m.value("type", "") == type && (id.empty() || m.value("id", "") == id)) return m;
      std::this_thread::sleep_for(100ms);
    }
    return nullptr;
  }

  std::filesystem::path dir_;
  std::string devices_, url_;
  std::unique_ptr<Child> server_;
};

}  // namespace

TEST_F(AgentBinary, RunsTasksAndEndsWhenRevoked) {
  auto a = agent("dev1", kSecret, true);
  ASSERT_TRUE(a->started());
  ASSERT_TRUE(a->waitOutput(kOnlineLine, 20s)) << a->output();

  auto netinfo = waitMessage("netinfo", "");
  ASSERT_TRUE(netinfo.is_object());
  EXPECT_TRUE(netinfo["nets"].is_array());

  // The script sees neither the secret nor the device id in its environment.
  runCurl(
      {"-X", "POST", "-d",
       R"({"id":"x1","shell":"sh","script":"echo hi; echo \"[$ORVANE_DEVICE_SECRET]\"","timeout":30})",
       url_ + "/api/devices/dev1/exec"});
  auto result = waitMessage("exec_result", "x1");
  ASSERT_TRUE(result.is_object()) << a->output();
  EXPECT_EQ(result["exit"], 0);
  EXPECT_EQ(result["output"], "hi\n[]\n");
  EXPECT_FALSE(result.contains("error"));
  EXPECT_TRUE(waitMessage("exec_started", "x1").is_object());

  runCurl(
      {"-X", "POST", "-d", R"({"id":"w1","macs":["nonsense"]})", url_ + "/api/devices/dev1/wol"});
  auto wol = waitMessage("wol_result", "w1");
  ASSERT_TRUE(wol.is_object());
  EXPECT_EQ(wol["error"], "bad MAC address nonsense");
  EXPECT_EQ(wol["sent"], 0);

  runCurl({"-X", "POST", url_ + "/api/devices/dev1/revoke"});
  EXPECT_EQ(a->waitExit(20s), 3) << a->output();
  std::string out = a->output();
  EXPECT_NE(out.find(kRevokedLine), std::string::npos) << out;
  EXPECT_EQ(out.find(kSecret), std::string::npos) << out;         // not even with -v
  EXPECT_EQ(out.find("\xE2\x94\x8C"), std::string::npos) << out;  // no banner frame
}

TEST_F(AgentBinary, AsAServiceTheSessionWorkerHoldsTheLink) {
  if (std::filesystem::exists("/run/systemd/seats/seat0"))
    GTEST_SKIP() << "logind manages seat0 here: the service would follow its sessions";
  testsupport::Xvfb x(640, 480);
  if (!x.ok()) GTEST_SKIP() << x.why();
  auto svc = service(x.display());
  ASSERT_TRUE(svc->started());
  ASSERT_TRUE(svc->waitOutput("is on its desktop: 640x480", 20s)) << svc->output();
  ASSERT_TRUE(svc->waitOutput("Online \xE2\x80\x94 ready for remote access", 20s)) << svc->output();

  // The script's parent is the session worker, whose parent is the service.
  auto r = exec("s1", "echo $PPID; tr '\\0' ' ' </proc/$PPID/cmdline");
  ASSERT_TRUE(r.is_object()) << svc->output();
  std::string out = r["output"];
  EXPECT_NE(out.find(" session -v"), std::string::npos) << out;
  long worker = std::stol(out);
  std::ifstream st("/proc/" + std::to_string(worker) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(st)), {});
  long parent = 0;
  std::sscanf(stat.substr(stat.rfind(')') + 2).c_str(), "%*c %ld", &parent);
  EXPECT_EQ(parent, svc->pid()) << stat;

  // SIGTERM: the service ends its worker and exits 0.
  svc->terminate();
  EXPECT_EQ(svc->waitExit(20s), 0) << svc->output();
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(worker)));
  EXPECT_EQ(svc->output().find(kSecret), std::string::npos);

  // A removed device ends the service with 3 (the unit then does not restart it).
  auto again = service(x.display());
  ASSERT_TRUE(again->waitOutput("Online \xE2\x80\x94 ready for remote access", 20s))
      << again->output();
  runCurl({"-X", "POST", url_ + "/api/devices/dev1/revoke"});
  EXPECT_EQ(again->waitExit(20s), 3) << again->output();
}

TEST_F(AgentBinary, WrongSecretIsRefusedForGood) {
  auto a = agent("dev1", "not-the-secret");
  ASSERT_TRUE(a->started());
  EXPECT_EQ(a->waitExit(20s), 3) << a->output();
  EXPECT_EQ(a->output(), kRevokedLine);
}

TEST_F(AgentBinary, NeedsDeviceIdentity) {
  auto a = agent("dev1", "");
  ASSERT_TRUE(a->started());
  EXPECT_EQ(a->waitExit(10s), 2) << a->output();
}
