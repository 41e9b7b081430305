// orvane-support: the program a person runs to get help. It shows a session code, asks before
// anyone connects, and serves the technician's viewer until the console is closed.
#include <cstdio>
#include <cstdlib>

#include "agent/agent.h"
#include "app/brand.h"
#include "app/console.h"
#include "app/options.h"
#include "app/selftest_entry.h"
#include "platform/console.h"
#include "platform/loader.h"
#include "util/log.h"
#include "util/thread.h"
#include "video/monitors.h"

int main(int argc, char** argv) {
  platform::loadSystemLibrariesOnly();
  // Before any thread exists, so that every thread inherits the blocked control signals.
  platform::watchConsoleEvents();
  // Rectangles and captures in physical pixels, before anything of the agent runs.
  video::declareDpiAware();

  app::Options opts("orvane-support");
  opts.addString("server", app::envOr("ORVANE_SERVER", app::kDefaultServer), "Orvane server URL");
  opts.addBool("v", "verbose logging");
  opts.addBool("selftest", "test screen capture and video encoding speed, then exit");
  opts.addInt("fps", 60, "target frame rate for -selftest");
  app::parseOrExit(opts, argc, argv);

  if (opts.flag("v")) util::enableLogWith([](std::string_view s) { platform::writeConsole(2, s); });

  if (opts.flag("selftest")) {
    app::ConsoleStream out(1);
    auto st = app::runSelfTest(out, static_cast<int>(opts.integer("fps")));
    out.flush();
    if (!st) {
      out << "Self-test failed: " << st.error().text() << "\n";
      out.flush();
      std::_Exit(1);
    }
    std::_Exit(0);
  }

  std::string server = opts.str("server");
  app::BrandInfo brand = app::fetchBrand(server, app::brandSlug());
  auto ui = std::make_shared<app::ConsoleUI>(brand);
  ui->start();

  agent::Config cfg;
  cfg.Server = server;
  cfg.Mode = agent::kAttended;
  cfg.OnCode = [ui](const std::string& c) { ui->code(c); };
  cfg.OnStatus = [ui](const std::string& s) { ui->status(s); };
  cfg.Consent =
      brand.Name.empty() ? agent::AskConsent : app::brandedConsent(brand.Name, agent::AskConsent);

  auto a = agent::Agent::create(cfg);
  if (auto st = util::startDetached([a] { a->Run(); }); !st) {
    platform::writeConsole(2, "orvane-support: " + st.error().text() + "\n");
    std::fflush(stdout);
    std::_Exit(1);
  }

  platform::waitConsoleEvent();
  a->Stop();
  std::fflush(stdout);
  std::fflush(stderr);
  platform::consoleEventDone();
  std::_Exit(0);
}
