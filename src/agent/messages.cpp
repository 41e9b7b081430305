// The server message catalogue: dispatch, connection requests and consent, ending sessions.
#include "agent/messages.h"
#include "agent/agent.h"
#include "platform/consent.h"
#include "util/log.h"
#include "util/text.h"
#include "util/thread.h"

#include "agent/unattended.h"

namespace agent {

std::string consentText(const std::string& nameIn, const std::string& emailIn) {
  // Control characters could cut the text short, hide or rewrite it; they show as U+FFFD. The
  // name keeps its line feeds: the branded wrapper adds its warning on lines of its own.
  std::string name = util::visibleLines(nameIn), email = util::visibleText(emailIn);
  if (!email.empty() && email != name) name += " (" + email + ")";
  return name +
         " wants to view and control this computer.\n\nOnly allow this if you contacted this "
         "person or business yourself.\nReal companies never call you out of the blue to fix your "
         "PC.\n\nAllow access?";
}

bool AskConsent(const std::string& name, const std::string& email) {
  std::string text = consentText(name, email);
  return platform::messageBox(kConsentTitle, text, kConsentFlags) == platform::kIDYes;
}

bool Agent::dispatch(const std::string& text) {
  auto m = decodeInMsg(text);
  if (!m) return false;
  if (m->Type == "revoked") return true;
  auto self = shared_from_this();
  const std::string& t = m->Type;
  if (t == "hello") {
    if (!m->Code.empty()) {
      if (cfg_.OnCode) cfg_.OnCode(m->Code);
      status("Waiting for your technician");
    } else {
      status("Online \xE2\x80\x94 ready for remote access");
      if (auto st = util::startDetached([self] { self->send(netinfoMessage()); }); !st)
        util::log("netinfo: {}", st.error().text());
    }
  } else if (t == "request") {
    // Without a task for its consent dialog the request is refused: the reader must go on.
    if (auto st = util::startDetached([self, req = *m] { self->handleRequest(req); }); !st) {
      util::log("request {}: {}", util::quote(m->Session), st.error().text());
      send({{"type", "reject"}, {"session", m->Session}});
    }
  } else if (t == "ice") {
    auto s = findSession(m->Session);
    if (s) s->setICE(m->ICE);
  } else if (t == "signal") {
    auto s = findSession(m->Session);
    if (s) s->pushSignal(m->Data);
  } else if (t == "ended") {
    endSession(m->Session, false);
  } else if (t == "exec") {
    if (cfg_.Mode != kUnattended) return false;
    ExecRequest req{m->ID, m->Shell, m->Script, m->Timeout};
    auto st = util::startDetached(
        [self, req] { runExec(req, [self](const util::Json& j) { self->send(j); }); });
    if (!st) {
      send({{"type", "exec_started"}, {"id", req.id}});
      send({{"type", "exec_result"},
            {"id", req.id},
            {"exit", -1},
            {"output", ""},
            {"error", st.error().text()}});
    }
  } else if (t == "wol") {
    if (cfg_.Mode != kUnattended) return false;
    auto st = util::startDetached([self, id = m->ID, macs = m->MACs] {
      runWol(id, macs, [self](const util::Json& j) { self->send(j); });
    });
    if (!st)
      send({{"type", "wol_result"}, {"id", m->ID}, {"sent", 0}, {"error", st.error().text()}});
  }
  return false;
}

void Agent::handleRequest(const InMsg& m) {
  // The requester's texts are shown in the dialog and the status lines: nothing in them may
  // act on the terminal or lay out lines of its own.
  std::string from = util::visibleText(m.From), email = util::visibleText(m.Email);
  std::string name = !from.empty() ? from : email;
  if (!m.Org.empty()) name += " from " + util::visibleText(m.Org);

  bool ask = cfg_.Mode == kAttended || m.Ask;
  if (ask) {
    bool yes = cfg_.Consent ? cfg_.Consent(name, email) : AskConsent(name, email);
    if (!yes) {
      send({{"type", "reject"}, {"session", m.Session}});
      status("You declined the connection.");
      return;
    }
  } else if (m.Notify && cfg_.Notify) {
    std::string text = name + (m.Purpose == "tools" ? " (remote tools, no screen view)" : "");
    auto notify = cfg_.Notify;
    if (auto st = util::startDetached([notify, text] { notify(text); }); !st)
      util::log("notify: {}", st.error().text());
  }

  session::Session::Options opts;
  opts.policy = m.Policy;
  opts.relayOnly = m.Relay;
  opts.peerFactory = peerFactory_;
  opts.timing = timing_.session;
  if (hooks_) opts.hooks = *hooks_;
  auto s = session::Session::newSession(shared_from_this(), m.Session, name, std::move(opts));
  if (!s) {  // the system gave no task for it: the session ends before it began
    send({{"type", "end"}, {"session", m.Session}});
    return;
  }
  {
    std::lock_guard lk(mu_);
    sessions_[m.Session] = s;
  }
  send({{"type", "accept"}, {"session", m.Session}});
  status("Connected: " + name + " is viewing this computer");
}

void Agent::endSession(const std::string& id, bool sendEnd) {
  std::shared_ptr<session::Session> s;
  std::size_t remaining;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    s = it->second;
    sessions_.erase(it);
    remaining = sessions_.size();
  }
  s->close();
  if (sendEnd) send({{"type", "end"}, {"session", id}});
  if (remaining == 0)
    status(cfg_.Mode == kAttended ? "Session ended. You can close this window."
                                  : "Online \xE2\x80\x94 ready for remote access");
}

void Agent::endAll() {
  std::vector<std::string> ids;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, s] : sessions_) ids.push_back(id);
  }
  for (const auto& id : ids) endSession(id, false);
}

}  // namespace agent
