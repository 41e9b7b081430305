#include "agent/agent.h"

#include <algorithm>
#include <vector>

#include "agent/ws.h"
#include "platform/host.h"
#include "util/log.h"
#include "util/thread.h"

namespace agent {

const util::Error& errDeviceRemoved() {
  static const util::Error e("device removed from account");
  return e;
}

std::shared_ptr<Agent> Agent::create(Config cfg, Timing timing) {
  return std::shared_ptr<Agent>(new Agent(std::move(cfg), timing));
}

Agent::Agent(Config cfg, Timing timing) : cfg_(std::move(cfg)), timing_(timing) {}
Agent::~Agent() = default;

std::string buildWsURL(const std::string& server, const std::string& mode, const std::string& host,
                       const std::string& os, const std::string& level, const std::string& device,
                       const std::string& secret) {
  auto parsed = parseUrl(server);
  Url u;
  if (parsed) u = *parsed;
  std::string scheme = u.scheme == "https" ? "wss" : "ws";
  std::vector<std::pair<std::string, std::string>> q;
  q.emplace_back("role", "agent");
  q.emplace_back("mode", mode);
  q.emplace_back("host", host);
  q.emplace_back("os", os);
  if (!level.empty()) q.emplace_back("level", level);
  if (mode == kUnattended) {
    q.emplace_back("device", device);
    q.emplace_back("secret", secret);
  }
  std::sort(q.begin(), q.end());
  std::string query;
  for (const auto& [k, v] : q) {
    if (!query.empty()) query += "&";
    query += queryEscape(k) + "=" + queryEscape(v);
  }
  std::string h = u.ipv6 ? "[" + u.host + "]" : u.host;
  if (!u.port.empty()) h += ":" + u.port;
  std::string userinfo = u.userinfo.empty() ? "" : u.userinfo + "@";
  return scheme + "://" + userinfo + h + "/ws?" + query;
}

std::string Agent::wsURL() const {
  return buildWsURL(cfg_.Server, cfg_.Mode, platform::hostName(), platform::osArch(), cfg_.Level,
                    cfg_.DeviceID, cfg_.Secret);
}

void Agent::Run() {
  auto wait = timing_.backoffStart;
  for (;;) {
    if (stop_.raised()) return;
    util::Status st = runOnce();
    if (!st && st.error().isSame(errDeviceRemoved())) {
      if (cfg_.OnRevoked) cfg_.OnRevoked();
      return;
    }
    status("Connection lost (" + st.error().text() + "). Reconnecting\xE2\x80\xA6");
    if (stop_.waitFor(wait)) return;
    if (wait < timing_.backoffCap) wait *= 2;
  }
}

util::Status Agent::runOnce() {
  auto d = WsConn::dial(wsURL(), timing_.handshake);
  if (!d.conn) {
    if (d.httpStatus == 403) return util::fail(errDeviceRemoved());
    // The error text may quote the URL; keep its query (which can hold the secret) out of it.
    std::string text = d.err.text();
    if (auto p = text.find('?'); p != std::string::npos && text.find("/ws?") != std::string::npos)
      text = text.substr(0, p);
    return util::fail(text);
  }
  auto conn = d.conn;
  {
    std::lock_guard lk(wsMu_);
    ws_ = conn;
  }
  // Stop may have run between the dial and storing the connection.
  if (stop_.raised()) conn->closeNow();

  auto done = std::make_shared<util::Event>();
  std::weak_ptr<Agent> weak = weak_from_this();
  auto pingEvery = timing_.ping;
  auto pinger = util::startDetached([weak, done, pingEvery] {
    while (!done->waitFor(pingEvery)) {
      auto self = weak.lock();
      if (!self) return;
      self->send({{"type", "ping"}});
    }
  });
  if (!pinger) {  // without its keep-alive the link would not last: try again after the wait
    conn->closeNow();
    return util::fail("keep-alive: " + pinger.error().text());
  }

  util::Error readErr;
  for (;;) {
    auto msg = conn->read(timing_.readDeadline);
    if (!msg) {
      readErr = msg.error();
      break;
    }
    if (dispatch(*msg)) {  // "revoked"
      done->raise();
      conn->closeNow();
      return util::fail(errDeviceRemoved());
    }
  }
  endAll();
  done->raise();
  conn->closeNow();
  return util::fail(readErr);
}

void Agent::send(const util::Json& msg) {
  std::string text = util::dumpJson(msg);
  std::lock_guard lk(wsMu_);
  if (!ws_) return;
  (void)ws_->write(text, timing_.writeDeadline);
}

void Agent::status(const std::string& text) {
  util::log("{}", text);
  if (cfg_.OnStatus) cfg_.OnStatus(text);
}

void Agent::Stop() {
  stop_.raise();
  // Closing a session tears its peer connection down, which takes a while: not under the
  // registry lock. The sessions stay registered until the read loop ends them.
  std::vector<std::shared_ptr<session::Session>> open;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, s] : sessions_) open.push_back(s);
  }
  for (auto& s : open) s->close();
  std::lock_guard lk(wsMu_);
  if (ws_) ws_->closeNow();
}

std::size_t Agent::sessionCount() {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

std::shared_ptr<session::Session> Agent::findSession(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

}  // namespace agent
