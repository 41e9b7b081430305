// The development support server: WebSocket relay at /ws, brand and admin endpoints, and the
// viewer's static files, all on one listening address and one I/O thread.
#pragma once

#include <memory>

#include "options.h"
#include "util/result.h"

namespace devserver {

class Server {
 public:
  explicit Server(Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening address; returns the bound port (useful with port 0).
  util::Result<unsigned short> listen();
  // Ends run() on SIGINT and SIGTERM.
  void stopOnSignals();
  // Serves until stop(); call after listen().
  void run();
  // From any thread.
  void stop();

  struct Impl;  // the connections reach the hub and the options through it

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace devserver
