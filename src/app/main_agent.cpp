// orvane-agent: the agent core for a device enrolled in an account. It runs unattended (no
// banner, no code, connections accepted without asking unless the server asks for it), runs
// the server's script and wake-on-LAN tasks, and prints only status lines.
//
// Environment: ORVANE_DEVICE_ID, ORVANE_DEVICE_SECRET (never printed or logged, and removed
// from the environment so that scripts and shells do not inherit the secret), ORVANE_LEVEL,
// ORVANE_SERVER. Exit status: 0 after a console event, 2 for a bad command line or a missing
// device identity, 3 when the server has removed the device.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "agent/agent.h"
#include "app/console.h"
#include "app/options.h"
#include "platform/console.h"
#include "platform/environ.h"
#include "util/log.h"
#include "video/monitors.h"

namespace {

constexpr int kExitRevoked = 3;

std::string takeEnv(const char* name) {
  const char* v = std::getenv(name);
  std::string s = v ? v : "";
  platform::unsetEnv(name);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  app::Options opts("orvane-agent");
  opts.addString("server", app::envOr("ORVANE_SERVER", app::kDefaultServer), "Orvane server URL");
  opts.addBool("v", "verbose logging");
  app::parseOrExit(opts, argc, argv);

  // Read before any thread starts: changing the environment is not thread-safe.
  std::string device = takeEnv("ORVANE_DEVICE_ID");
  std::string secret = takeEnv("ORVANE_DEVICE_SECRET");
  if (device.empty() || secret.empty()) {
    std::fputs("orvane-agent: ORVANE_DEVICE_ID and ORVANE_DEVICE_SECRET must be set\n", stderr);
    return 2;
  }
  platform::watchConsoleEvents();
  // Rectangles and captures in physical pixels, before anything of the agent runs.
  video::declareDpiAware();
  if (opts.flag("v")) util::enableLogWith([](std::string_view s) { platform::writeConsole(2, s); });

  auto ui = std::make_shared<app::ConsoleUI>(app::BrandInfo{});
  agent::Config cfg;
  cfg.Server = opts.str("server");
  cfg.Mode = agent::kUnattended;
  cfg.DeviceID = std::move(device);
  cfg.Secret = std::move(secret);
  cfg.Level = app::envOr("ORVANE_LEVEL", "");
  cfg.OnStatus = [ui](const std::string& s) { ui->status(s); };
  cfg.Notify = [ui](const std::string& s) { ui->status(s); };
  cfg.OnRevoked = [ui] {
    ui->status("This device was removed from its account.");
    std::fflush(stdout);
    std::_Exit(kExitRevoked);
  };

  auto a = agent::Agent::create(std::move(cfg));
  std::thread([a] { a->Run(); }).detach();
  platform::waitConsoleEvent();
  a->Stop();
  std::fflush(stdout);
  std::fflush(stderr);
  platform::consoleEventDone();
  std::_Exit(0);
}
