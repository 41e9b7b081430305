// orvane-devserver: the support server used for development, demos and end-to-end tests.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "options.h"
#include "server.h"
#include "util/log.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto opts = devserver::parseArgs(args);
  if (!opts) {
    std::cerr << "orvane-devserver: " << opts.error().text() << "\n" << devserver::usage();
    return 2;
  }
  if (opts->verbose) util::enableLogTo(2);
  std::string host = opts->host;
  devserver::Server server(std::move(*opts));
  auto port = server.listen();
  if (!port) {
    std::cerr << "orvane-devserver: " << port.error().text() << "\n";
    return 1;
  }
  std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::cout << "listening on http://" << shown << ":" << *port << std::endl;
  server.stopOnSignals();
  server.run();
  return 0;
}
