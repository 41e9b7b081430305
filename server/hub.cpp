#include "hub.h"

#include <random>

#include "util/log.h"

namespace devserver {

using util::Json;

namespace {

// Device messages kept for the admin endpoint; older ones are dropped first.
constexpr std::size_t kDeviceLogMax = 1000;

std::string str(const Json& msg, const char* key) {
  auto it = msg.find(key);
  return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool boolean(const Json& msg, const char* key) {
  auto it = msg.find(key);
  return it != msg.end() && it->is_boolean() && it->get<bool>();
}

std::optional<Json> parseObject(std::string_view text) {
  auto j = util::parseJson(text);
  if (!j || !j->is_object()) return std::nullopt;
  return j;
}

Reply error(int status, std::string text) {
  return Reply{status, Json{{"error", std::move(text)}}};
}

}  // namespace

bool sameSecret(std::string_view a, std::string_view b) {
  std::size_t n = std::max(a.size(), b.size());
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

Hub::Hub(std::map<std::string, Brand> brands, Json ice, std::map<std::string, Device> devices)
    : brands_(std::move(brands)), ice_(std::move(ice)), devices_(std::move(devices)) {
  if (!ice_.is_array()) ice_ = Json::array();
}

void Hub::sendTo(const std::shared_ptr<Peer>& peer, const Json& msg) {
  if (peer) peer->send(util::dumpJson(msg));
}

std::string Hub::newCode() const {
  std::random_device rd;
  std::uniform_int_distribution<int> digits(0, 999999);
  for (;;) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%06d", digits(rd));
    if (!codes_.count(buf)) return buf;
  }
}

std::string Hub::newSessionId() const {
  std::random_device rd;
  static const char* hex = "0123456789abcdef";
  for (;;) {
    std::string id;
    for (int i = 0; i < 4; ++i) {
      std::uint32_t v = rd();
      for (int k = 0; k < 8; ++k, v >>= 4) id.push_back(hex[v & 15]);
    }
    if (!sessions_.count(id)) return id;
  }
}

bool Hub::agentAllowed(std::string_view mode, std::string_view device,
                       std::string_view secret) const {
  if (mode != "unattended") return true;
  auto it = devices_.find(std::string(device));
  if (it == devices_.end()) return false;
  return sameSecret(it->second.secret, secret);
}

std::optional<PeerId> Hub::agentJoined(std::shared_ptr<Peer> peer, std::string mode,
                                       std::string device, std::string_view secret) {
  if (!agentAllowed(mode, device, secret)) return std::nullopt;
  PeerId id = nextId_++;
  Agent a;
  a.peer = peer;
  if (mode == "unattended") {
    // A device that dials again replaces its earlier connection.
    if (auto old = online_.find(device); old != online_.end()) {
      PeerId oldId = old->second;
      auto oldPeer = agents_.count(oldId) ? agents_[oldId].peer : nullptr;
      agentLeft(oldId);
      if (oldPeer) oldPeer->close();
    }
    a.device = device;
    online_[device] = id;
    agents_[id] = std::move(a);
    util::log("agent {} online as device {}", id, device);
    sendTo(peer, Json{{"type", "hello"}});
  } else {
    a.code = newCode();
    codes_[a.code] = id;
    std::string code = a.code;
    agents_[id] = std::move(a);
    util::log("agent {} online ({} agents)", id, agents_.size());
    sendTo(peer, Json{{"type", "hello"}, {"code", code}});
  }
  return id;
}

void Hub::agentLeft(PeerId id) {
  auto it = agents_.find(id);
  if (it == agents_.end()) return;
  auto sessions = it->second.sessions;
  for (const auto& s : sessions) dropSession(s, false, true);
  if (!it->second.code.empty()) codes_.erase(it->second.code);
  if (!it->second.device.empty()) {
    auto on = online_.find(it->second.device);
    if (on != online_.end() && on->second == id) online_.erase(on);
  }
  agents_.erase(it);
  util::log("agent {} gone ({} agents)", id, agents_.size());
}

PeerId Hub::viewerJoined(std::shared_ptr<Peer> peer) {
  PeerId id = nextId_++;
  viewers_[id] = Viewer{std::move(peer), {}};
  return id;
}

void Hub::viewerLeft(PeerId id) {
  auto it = viewers_.find(id);
  if (it == viewers_.end()) return;
  std::string s = it->second.session;
  if (!s.empty()) dropSession(s, true, false);
  viewers_.erase(id);
}

void Hub::dropSession(std::string id, bool tellAgent, bool tellViewer) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  Session s = it->second;
  sessions_.erase(it);
  if (auto a = agents_.find(s.agent); a != agents_.end()) {
    a->second.sessions.erase(id);
    if (tellAgent) sendTo(a->second.peer, Json{{"type", "ended"}, {"session", id}});
  }
  if (auto v = viewers_.find(s.viewer); v != viewers_.end()) {
    if (v->second.session == id) v->second.session.clear();
    if (tellViewer) sendTo(v->second.peer, Json{{"type", "ended"}});
  }
  util::log("session {} dropped ({} sessions)", id, sessions_.size());
}

void Hub::agentMessage(PeerId id, std::string_view text) {
  auto ait = agents_.find(id);
  if (ait == agents_.end()) return;
  auto msg = parseObject(text);
  if (!msg) return;
  std::string type = str(*msg, "type");
  std::string sid = str(*msg, "session");

  // Only the agent that a session belongs to may speak for it.
  auto owned = [&]() -> Session* {
    auto s = sessions_.find(sid);
    if (s == sessions_.end() || s->second.agent != id) return nullptr;
    return &s->second;
  };
  auto viewerPeer = [&](const Session& s) -> std::shared_ptr<Peer> {
    auto v = viewers_.find(s.viewer);
    return v == viewers_.end() ? nullptr : v->second.peer;
  };

  if (type == "accept") {
    Session* s = owned();
    if (!s) {
      // The viewer went away while consent was asked: the agent must not keep the session.
      if (!sid.empty() && !sessions_.count(sid))
        sendTo(ait->second.peer, Json{{"type", "ended"}, {"session", sid}});
      return;
    }
    if (s->accepted) return;
    s->accepted = true;
    auto vp = viewerPeer(*s);
    sendTo(vp, Json{{"type", "accepted"}, {"session", sid}});
    sendTo(ait->second.peer, Json{{"type", "ice"}, {"session", sid}, {"ice", ice_}});
    sendTo(vp, Json{{"type", "ice"}, {"ice", ice_}});
  } else if (type == "reject") {
    Session* s = owned();
    if (!s) return;
    sendTo(viewerPeer(*s), Json{{"type", "rejected"}});
    dropSession(sid, false, false);
  } else if (type == "signal") {
    Session* s = owned();
    if (!s || !s->accepted) return;
    Json data = msg->contains("data") ? (*msg)["data"] : Json();
    sendTo(viewerPeer(*s), Json{{"type", "signal"}, {"data", std::move(data)}});
  } else if (type == "end") {
    if (!owned()) return;
    dropSession(sid, false, true);
  } else if (type == "netinfo" || type == "exec_started" || type == "exec_result" ||
             type == "wol_result") {
    const std::string& device = ait->second.device;
    if (!device.empty()) {
      auto& log = deviceLog_[device];
      log.push_back(*msg);
      if (log.size() > kDeviceLogMax) log.pop_front();
    }
    // Viewers in a session with this agent see its reports too.
    for (const auto& sessionId : ait->second.sessions)
      if (auto s = sessions_.find(sessionId); s != sessions_.end())
        sendTo(viewerPeer(s->second), *msg);
  }
  // "ping" and anything else: nothing to do.
}

void Hub::connect(PeerId viewerId, const Json& msg) {
  auto& viewer = viewers_[viewerId];
  std::string code = str(msg, "code"), device = str(msg, "device");
  PeerId agentId = 0;
  if (!code.empty()) {
    auto it = codes_.find(code);
    if (it == codes_.end())
      return sendTo(viewer.peer, Json{{"type", "error"}, {"error", "unknown code"}});
    agentId = it->second;
  } else if (!device.empty()) {
    if (!devices_.count(device))
      return sendTo(viewer.peer, Json{{"type", "error"}, {"error", "unknown device"}});
    auto it = online_.find(device);
    if (it == online_.end())
      return sendTo(viewer.peer, Json{{"type", "error"}, {"error", "device offline"}});
    agentId = it->second;
  } else {
    return sendTo(viewer.peer, Json{{"type", "error"}, {"error", "unknown code"}});
  }

  // One session per viewer connection: a new connect replaces the earlier one.
  if (!viewer.session.empty()) dropSession(viewer.session, true, false);

  std::string sid = newSessionId();
  sessions_[sid] = Session{agentId, viewerId, false};
  viewers_[viewerId].session = sid;
  auto& agent = agents_[agentId];
  agent.sessions.insert(sid);

  Json policy = Json::object();
  if (auto p = msg.find("policy"); p != msg.end() && p->is_object()) {
    for (const char* k : {"block_tools", "block_files", "block_scripts"})
      policy[k] = boolean(*p, k);
  } else {
    policy = Json{{"block_tools", false}, {"block_files", false}, {"block_scripts", false}};
  }
  Json req{{"type", "request"},
           {"session", sid},
           {"from", str(msg, "from")},
           {"email", str(msg, "email")},
           {"org", str(msg, "org")},
           {"purpose", str(msg, "purpose")},
           {"notify", boolean(msg, "notify")},
           {"ask", boolean(msg, "ask")},
           {"policy", std::move(policy)},
           {"relay_only", boolean(msg, "relay_only")}};
  util::log("session {} requested of agent {}", sid, agentId);
  sendTo(agent.peer, req);
}

void Hub::viewerMessage(PeerId id, std::string_view text) {
  auto vit = viewers_.find(id);
  if (vit == viewers_.end()) return;
  auto msg = parseObject(text);
  if (!msg) return;
  std::string type = str(*msg, "type");
  if (type == "connect") return connect(id, *msg);

  std::string sid = vit->second.session;
  auto s = sessions_.find(sid);
  if (sid.empty() || s == sessions_.end()) return;
  if (type == "signal") {
    if (!s->second.accepted) return;
    auto a = agents_.find(s->second.agent);
    if (a == agents_.end()) return;
    Json data = msg->contains("data") ? (*msg)["data"] : Json();
    sendTo(a->second.peer, Json{{"type", "signal"}, {"session", sid}, {"data", std::move(data)}});
  } else if (type == "end") {
    dropSession(sid, true, false);
  }
}

void Hub::keepalive() {
  const std::string text = util::dumpJson(Json{{"type", "keepalive"}});
  for (auto& [id, a] : agents_)
    if (a.peer) a.peer->send(text);
}

Reply Hub::brand(const std::string& slug) const {
  auto it = brands_.find(slug);
  if (it == brands_.end()) return error(404, "unknown brand");
  return Reply{200, Json{{"name", it->second.name}, {"message", it->second.message}}};
}

Reply Hub::toDevice(const std::string& device, Json msg) {
  if (!devices_.count(device)) return error(404, "unknown device");
  auto on = online_.find(device);
  if (on == online_.end()) return error(409, "device offline");
  sendTo(agents_[on->second].peer, msg);
  return Reply{200, Json{{"ok", true}}};
}

Reply Hub::exec(const std::string& device, std::string_view body) {
  auto j = parseObject(body);
  if (!j) return error(400, "body must be a JSON object");
  std::string id, shell, script;
  long long timeout = 0;
  util::Decoder d(*j);
  d.str("id", id).str("shell", shell).str("script", script).integer("timeout", timeout);
  if (!d.ok()) return error(400, "want {id, shell, script, timeout}");
  Json msg{{"type", "exec"}, {"id", id}, {"shell", shell}, {"script", script}};
  if (j->contains("timeout")) msg["timeout"] = timeout;
  return toDevice(device, std::move(msg));
}

Reply Hub::wol(const std::string& device, std::string_view body) {
  auto j = parseObject(body);
  if (!j) return error(400, "body must be a JSON object");
  std::string id;
  std::vector<std::string> macs;
  util::Decoder d(*j);
  d.str("id", id).strings("macs", macs);
  if (!d.ok()) return error(400, "want {id, macs}");
  return toDevice(device, Json{{"type", "wol"}, {"id", id}, {"macs", macs}});
}

Reply Hub::revoke(const std::string& device) {
  if (!devices_.count(device)) return error(404, "unknown device");
  devices_.erase(device);
  if (auto on = online_.find(device); on != online_.end()) {
    PeerId id = on->second;
    auto peer = agents_[id].peer;
    sendTo(peer, Json{{"type", "revoked"}});
    agentLeft(id);
    if (peer) peer->close();
  }
  util::log("device {} revoked", device);
  return Reply{200, Json{{"ok", true}}};
}

Reply Hub::messages(const std::string& device) const {
  Json list = Json::array();
  if (auto it = deviceLog_.find(device); it != deviceLog_.end())
    for (const auto& m : it->second) list.push_back(m);
  return Reply{200, std::move(list)};
}

}  // namespace devserver
