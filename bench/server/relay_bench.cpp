// Signalling through the development server: a viewer's signal relayed to an agent that echoes
// it back, against a direct WebSocket echo on the same machine measured in the same run
// (vs_direct = relayed round trip / direct round trip; two hops each way make ~2 the floor).
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "options.h"
#include "server.h"
#include "util/json.h"

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using util::Json;
using Clock = std::chrono::steady_clock;

using Ws = websocket::stream<tcp::socket>;

std::unique_ptr<Ws> dial(net::io_context& ioc, unsigned short port, const std::string& target) {
  auto ws = std::make_unique<Ws>(ioc);
  ws->next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  ws->next_layer().set_option(tcp::no_delay(true));
  ws->handshake("127.0.0.1", target);
  ws->text(true);
  return ws;
}

std::string readText(Ws& ws) {
  beast::flat_buffer buf;
  ws.read(buf);
  return beast::buffers_to_string(buf.data());
}

Json readType(Ws& ws, const std::string& type) {
  for (;;) {
    auto j = util::parseJson(readText(ws));
    if (j && j->value("type", "") == type) return *j;
  }
}

// The devserver with one agent that accepts and echoes every signal, and one connected viewer.
struct Relay {
  Relay() {
    devserver::Options o;
    o.port = 0;
    server = std::make_unique<devserver::Server>(std::move(o));
    port = *server->listen();
    serverThread = std::thread([this] { server->run(); });

    agent = dial(agentIoc, port, "/ws?role=agent&mode=attended&host=bench&os=windows%2Famd64");
    std::string code = readType(*agent, "hello")["code"];
    agentThread = std::thread([this] {
      try {
        for (;;) {
          auto m = util::parseJson(readText(*agent));
          if (!m) continue;
          std::string t = m->value("type", "");
          if (t == "request") {
            agent->write(
                net::buffer(util::dumpJson({{"type", "accept"}, {"session", (*m)["session"]}})));
          } else if (t == "signal") {
            agent->write(net::buffer(util::dumpJson(
                {{"type", "signal"}, {"session", (*m)["session"]}, {"data", (*m)["data"]}})));
          }
        }
      } catch (...) {
      }
    });

    viewer = dial(viewerIoc, port, "/ws?role=viewer");
    viewer->write(net::buffer(util::dumpJson({{"type", "connect"}, {"code", code}})));
    readType(*viewer, "ice");
  }

  ~Relay() {
    server->stop();
    serverThread.join();
    beast::error_code ec;
    agent->next_layer().shutdown(tcp::socket::shutdown_both, ec);
    agentThread.join();
  }

  void roundTrip(const std::string& msg) {
    viewer->write(net::buffer(msg));
    readType(*viewer, "signal");
  }

  std::unique_ptr<devserver::Server> server;
  unsigned short port = 0;
  std::thread serverThread, agentThread;
  net::io_context agentIoc, viewerIoc;
  std::unique_ptr<Ws> agent, viewer;
};

// A bare WebSocket echo server with one client: the reference.
struct Echo {
  Echo() : acceptor(serverIoc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    unsigned short port = acceptor.local_endpoint().port();
    thread = std::thread([this] {
      try {
        Ws ws(acceptor.accept());
        ws.next_layer().set_option(tcp::no_delay(true));
        ws.accept();
        ws.text(true);
        for (;;) {
          beast::flat_buffer buf;
          ws.read(buf);
          ws.write(buf.data());
        }
      } catch (...) {
      }
    });
    client = dial(clientIoc, port, "/");
  }
  ~Echo() {
    beast::error_code ec;
    client->next_layer().shutdown(tcp::socket::shutdown_both, ec);
    client->next_layer().close(ec);
    thread.join();
  }
  void roundTrip(const std::string& msg) {
    client->write(net::buffer(msg));
    readText(*client);
  }

  net::io_context serverIoc, clientIoc;
  tcp::acceptor acceptor;
  std::thread thread;
  std::unique_ptr<Ws> client;
};

std::string signalOf(std::size_t bytes) {
  return util::dumpJson(
      {{"type", "signal"},
       {"data", {{"sdp", {{"type", "offer"}, {"sdp", std::string(bytes, 'a')}}}}}});
}

void BM_SignalRoundTrip(benchmark::State& state) {
  const std::string msg = signalOf(static_cast<std::size_t>(state.range(0)));
  Relay relay;
  Echo echo;
  for (int i = 0; i < 50; ++i) relay.roundTrip(msg), echo.roundTrip(msg);

  std::int64_t n = 0;
  auto relayTime = Clock::duration::zero();
  for (auto _ : state) {
    auto t0 = Clock::now();
    relay.roundTrip(msg);
    relayTime += Clock::now() - t0;
    ++n;
  }
  auto t0 = Clock::now();
  for (std::int64_t i = 0; i < n; ++i) echo.roundTrip(msg);
  auto directTime = Clock::now() - t0;
  state.counters["vs_direct"] = std::chrono::duration<double>(relayTime).count() /
                                std::max(1e-12, std::chrono::duration<double>(directTime).count());
  state.SetBytesProcessed(n * static_cast<std::int64_t>(msg.size()) * 2);
}
BENCHMARK(BM_SignalRoundTrip)->Arg(200)->Arg(8 << 10)->Arg(256 << 10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
