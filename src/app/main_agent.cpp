// orvane-agent: the agent core for a device enrolled in an account. It runs unattended (no
// banner, no code, connections accepted without asking unless the server asks for it), runs
// the server's script and wake-on-LAN tasks, and prints only status lines.
//
//   orvane-agent [-server URL] [-v]            runs in the console until a console event
//   orvane-agent install [-server URL]         copies the program into %ProgramFiles%\Orvane,
//                                              registers and starts the system service
//   orvane-agent uninstall                     stops and removes it and the copy
//   orvane-agent service [-v]                  the service's own entry (the service manager's):
//                                              supervises the session worker
//   orvane-agent session [-v]                  the session worker, started by the service in the
//                                              person's session; its identity comes through its
//                                              standard input, never the command line
//
// Environment: ORVANE_DEVICE_ID, ORVANE_DEVICE_SECRET (never printed or logged, and removed
// from the environment so that scripts and shells do not inherit the secret), ORVANE_LEVEL,
// ORVANE_SERVER; `install` stores them for the service, which reads them from there. Exit
// status: 0 after a console event or a done command, 1 when install or uninstall failed, 2 for a
// bad command line or a missing device identity, 3 when the server has removed the device.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "app/console.h"
#include "app/options.h"
#include "app/session_worker.h"
#include "app/unattended.h"
#include "platform/agent_service.h"
#include "platform/console.h"
#include "platform/loader.h"
#include "platform/environ.h"
#include "platform/sessions.h"
#include "util/event.h"
#include "util/log.h"
#include "util/thread.h"
#include "video/monitors.h"

namespace {

std::string takeEnv(const char* name) {
  std::string s = platform::getEnv(name);
  platform::unsetEnv(name);
  return s;
}

void fail(const char* command, const std::string& err) {
  platform::writeConsole(2, std::string("orvane-agent: ") + command + ": " + err + "\n");
}

[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// Started by the service manager: the identity comes from the protected store, and goes on to
// each session worker through its channel.
int runService(bool verbose) {
  if (verbose) util::enableLogWith([](std::string_view s) { platform::writeConsole(2, s); });
  auto r = platform::runAsService([verbose](const util::Event& stop) {
    auto id = platform::loadAgentIdentity();
    if (!id) {
      util::log("service: {}", id.error().text());
      return 2;
    }
    // A deployment that named no server gets the built-in one.
    if (id->server.empty()) id->server = app::kDefaultServer;
    return app::runSupervisor({.server = id->server,
                               .device = id->device,
                               .secret = id->secret,
                               .level = id->level,
                               .user = ""},
                              stop, verbose);
  });
  if (!r) {
    fail("service", r.error().text());
    return 2;
  }
  return *r;
}

}  // namespace

int main(int argc, char** argv) {
  platform::loadSystemLibrariesOnly();
  const char* command = nullptr;
  if (argc > 1) {
    for (const char* c :
         {"install", "uninstall", platform::kAgentServiceArg, platform::kSessionWorkerArg})
      if (std::strcmp(argv[1], c) == 0) command = c;
  }
  if (command) {
    argv++;
    argc--;
  }
  const bool verbose = argc > 1 && std::strcmp(argv[1], "-v") == 0;
  if (command && std::strcmp(command, platform::kAgentServiceArg) == 0) finish(runService(verbose));
  if (command && std::strcmp(command, platform::kSessionWorkerArg) == 0)
    finish(app::runSessionWorker(verbose));

  // First, so that a closed output cannot end the program even while it reports a bad command.
  platform::watchConsoleEvents();
  app::Options opts("orvane-agent");
  if (!command || std::strcmp(command, "install") == 0)
    opts.addString("server", app::envOr("ORVANE_SERVER", app::kDefaultServer), "Orvane server URL");
  if (!command) opts.addBool("v", "verbose logging");
  app::parseOrExit(opts, argc, argv);
  auto ui = std::make_shared<app::ConsoleUI>(app::BrandInfo{});

  if (command && std::strcmp(command, "uninstall") == 0) {
    bool was = false, later = false;
    if (auto r = platform::uninstallAgentService(&was, std::chrono::seconds(30), &later); !r) {
      fail(command, r.error().text());
      finish(1);
    }
    ui->status(was ? "The service was removed." : "The service was not installed.");
    if (later) ui->status("The program is deleted when Windows next starts.");
    finish(0);
  }

  // Read before any thread starts: changing the environment is not thread-safe.
  std::string device = takeEnv("ORVANE_DEVICE_ID");
  std::string secret = takeEnv("ORVANE_DEVICE_SECRET");
  if (device.empty() || secret.empty()) {
    std::fputs("orvane-agent: ORVANE_DEVICE_ID and ORVANE_DEVICE_SECRET must be set\n", stderr);
    return 2;
  }
  app::UnattendedSettings s{opts.str("server"), std::move(device), std::move(secret),
                            app::envOr("ORVANE_LEVEL", "")};

  if (command) {  // install
    auto program = platform::programPath();
    util::Status r =
        program
            ? platform::installAgentService(
                  *program,
                  {.device = s.device, .secret = s.secret, .server = s.server, .level = s.level})
            : util::Status(util::fail(program.error()));
    if (!r) {
      fail(command, r.error().text());
      finish(1);
    }
    ui->status("The service was installed and started.");
    finish(0);
  }

  // Rectangles and captures in physical pixels, before anything of the agent runs.
  video::declareDpiAware();
  if (opts.flag("v")) util::enableLogWith([](std::string_view s) { platform::writeConsole(2, s); });
  util::Event stop;
  if (auto st = util::startDetached([&stop] {
        platform::waitConsoleEvent();
        stop.raise();
      });
      !st) {
    fail("start", st.error().text());
    finish(1);
  }
  int status = app::runUnattended(
      std::move(s), [ui](const std::string& line) { ui->status(line); }, stop);
  std::fflush(stdout);
  std::fflush(stderr);
  if (stop.raised()) platform::consoleEventDone();
  finish(status);
}
