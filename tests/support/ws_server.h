// A loopback WebSocket server for agent tests: records every dial and every message, and
// lets the test refuse dials, answer 403, or talk to the connected agent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class WsServer {
 public:
  enum class Answer { Accept, Refuse403, Drop };

  WsServer();
  ~WsServer();

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void setAnswer(Answer a);
  // Sent to every connection right after it is accepted.
  void setGreeting(std::string text);

  struct Dial {
    std::chrono::steady_clock::time_point at;
    std::string target;  // path and query of the upgrade request
  };
  std::vector<Dial> dials();
  std::size_t dialCount();
  // Messages received from the agent (all connections, in order).
  std::vector<std::string> received();
  // Waits until a received message satisfies pred; returns it (empty on time-out).
  std::string waitFor(const std::function<bool(const std::string&)>& pred,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  bool waitDials(std::size_t n,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // Sends a text message to the newest connection; false if there is none.
  bool send(const std::string& text);
  // Closes the newest connection.
  void closeCurrent();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace testsupport
