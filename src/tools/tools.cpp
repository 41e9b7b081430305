// The tools channel: request decoding, policy refusals, dispatch, replies with back-pressure,
// and the channel's clean-up.
#include "tools/tools.h"

#include <filesystem>
#include <map>
#include <thread>

#include "platform/host.h"
#include "tools/conn.h"
#include "tools/fs.h"
#include "tools/paths.h"
#include "tools/procs.h"
#include "tools/shells.h"
#include "util/log.h"
#include "util/text.h"
#include "util/thread.h"

namespace tools {

std::size_t sessionBudget::running(bool shells) {
  std::vector<std::shared_ptr<toolsConn>> live;
  {
    std::lock_guard lk(mu);
    std::erase_if(conns, [](const std::weak_ptr<toolsConn>& w) { return w.expired(); });
    for (const auto& w : conns)
      if (auto c = w.lock()) live.push_back(std::move(c));
  }
  std::size_t n = 0;
  for (const auto& c : live) n += shells ? c->shellCount() : c->putCount();
  return n;
}

std::shared_ptr<sessionBudget> budgetFor(const void* key) {
  if (!key) return std::make_shared<sessionBudget>();
  static std::mutex mu;
  static std::map<const void*, std::weak_ptr<sessionBudget>> budgets;
  std::lock_guard lk(mu);
  std::erase_if(budgets, [](const auto& e) { return e.second.expired(); });
  auto& w = budgets[key];
  auto b = w.lock();
  if (!b) w = b = std::make_shared<sessionBudget>();
  return b;
}

void toolsConn::joinBudget() {
  // The session object (kept alive by every channel of it) or its closed signal names it.
  const void* key = ctx_.keepAlive ? ctx_.keepAlive.get() : static_cast<const void*>(ctx_.closed);
  budget_ = budgetFor(key);
  std::lock_guard lk(budget_->mu);
  budget_->conns.push_back(weak_from_this());
}

std::size_t toolsConn::shellCount() {
  std::lock_guard lk(mu_);
  return shells_.size();
}

std::size_t toolsConn::putCount() {
  std::lock_guard lk(mu_);
  return puts_.size();
}

void handleTools(rtc::DataChannelPtr ch, ToolsContext ctx) {
  auto c = std::make_shared<toolsConn>(ch, std::move(ctx));
  c->joinBudget();
  std::weak_ptr<toolsConn> weak = c;
  ch->onMessage([c](std::string data, bool) { c->onMessage(data); });
  ch->onClose([weak] {
    if (auto c = weak.lock()) c->closeAll();
  });
  if (const util::Event* closed = c->ctx().closed) {
    // The hook runs on the task that ends the session: hand the clean-up to a task of its own.
    auto hook = closed->subscribe([weak] {
      auto c = weak.lock();
      if (!c) return;
      // Without a task of its own the clean-up runs here: it must not be skipped.
      if (!util::startDetached([c] { c->closeAll(); })) c->closeAll();
    });
    (void)hook;  // kept for the event's life; a finished channel's hook only finds nothing
  }
}

void toolsConn::onMessage(const std::string& data) {
  auto req = decodeToolReq(data);
  if (!req) {
    if (auto id = badRequestId(data)) {
      toolReq bad;
      bad.id = *id;
      reply(nullptr, "malformed request: a value has the wrong type or is out of range", bad);
    }
    return;
  }
  if (req->op == "shell.in" || req->op == "shell.resize" || req->op == "fs.putchunk" ||
      req->op == "fs.putend") {
    handle(*req);
    return;
  }
  if (budget_->requests.fetch_add(1) >= ctx_.timing.maxRequests) {
    budget_->requests--;
    reply(nullptr, "too many requests at once", *req);
    return;
  }
  auto self = shared_from_this();
  auto st = util::startDetached([self, r = *req] {
    struct Done {
      sessionBudget& b;
      ~Done() { b.requests--; }
    } done{*self->budget_};
    self->handle(r);
  });
  if (!st) {
    budget_->requests--;
    reply(nullptr, st.error().text(), *req);
  }
}

namespace {

util::Json statusPayload() { return util::Json::object(); }

std::optional<std::string> errOf(const util::Status& s) {
  if (s) return std::nullopt;
  return s.error().text();
}

}  // namespace

void toolsConn::handle(const toolReq& req) {
  if (ctx_.policy.BlockTools) {
    reply(nullptr, "Remote tools are turned off for this account", req);
    return;
  }
  if (ctx_.policy.BlockFiles && (req.op == "fs.get" || req.op.rfind("fs.put", 0) == 0)) {
    reply(nullptr, "File transfer is turned off for this account", req);
    return;
  }
  const std::string& op = req.op;
  if (op == "fs.list" && !req.path.empty()) {
    if (auto checked = toolPath(req.path); !checked) {
      reply({{"entries", nullptr}, {"path", pathValue(cleanPath(req.path))}},
            checked.error().text(), req);
      return;
    }
  }
  // The other file operations take only full paths, cleaned once here; "fs.list" with no path
  // lists the drives.
  toolReq checkedReq;
  if (op == "fs.get" || op == "fs.put" || op == "fs.mkdir" || op == "fs.rename" ||
      op == "fs.delete") {
    checkedReq = req;
    auto path = toolPath(req.path);
    auto to = op == "fs.rename" ? toolPath(req.to) : util::Result<std::string>(std::string());
    if (!path || !to) {
      reply(nullptr, (!path ? path : to).error().text(), req);
      return;
    }
    checkedReq.path = *path;
    checkedReq.to = *to;
    if (op == "fs.delete" && isRootPath(*path)) {
      reply(nullptr, "a drive's or the file system's root cannot be deleted", req);
      return;
    }
  }
  const toolReq& r = checkedReq.op.empty() ? req : checkedReq;
  if (op == "info") {
    util::Json p = util::Json::object();
    p["os"] = platform::osName();
    p["host"] = platform::hostName();
    p["user"] = currentUserName();
    p["shells"] = availableShells();
    util::Json places = util::Json::array();
    for (const auto& pl : quickPlaces()) places.push_back({{"label", pl.label}, {"path", pl.path}});
    p["places"] = places;
    p["sep"] = pathSeparator();
    reply(p, std::nullopt, req);
  } else if (op == "fs.list") {
    auto r = listDir(req.path);
    util::Json p = util::Json::object();
    if (r.entries) {
      util::Json list = util::Json::array();
      for (const auto& e : *r.entries)
        list.push_back(
            {{"name", pathValue(e.name)}, {"dir", e.dir}, {"size", e.size}, {"mtime", e.mtime}});
      p["entries"] = list;
    } else {
      p["entries"] = nullptr;
    }
    p["path"] = pathValue(r.path);
    reply(p, r.error, req);
  } else if (op == "fs.get") {
    download(r);
  } else if (op == "fs.put") {
    std::lock_guard turn(budget_->startMu);
    if (budget_->running(false) >= static_cast<std::size_t>(ctx_.timing.maxUploads))
      reply(nullptr, "too many uploads at once", req);
    else
      putBegin(r);
  } else if (op == "fs.putchunk") {
    putChunk(req);
  } else if (op == "fs.putend") {
    putEnd(req);
  } else if (op == "fs.mkdir") {
    reply(nullptr, errOf(makeDir(r.path)), req);
  } else if (op == "fs.rename") {
    reply(nullptr, errOf(renamePath(r.path, r.to)), req);
  } else if (op == "fs.delete") {
    reply(nullptr, errOf(deletePath(r.path)), req);
  } else if (op == "shell.start") {
    std::optional<platform::TerminalSize> term;
    if (req.pty) {
      // Out of range as {0, 0}, which startShell refuses: a size beyond int must not wrap into
      // a valid one.
      term.emplace(platform::TerminalSize{0, 0});
      if (checkTerminalSize(req.pty->first, req.pty->second))
        term = platform::TerminalSize{static_cast<int>(req.pty->first),
                                      static_cast<int>(req.pty->second)};
    }
    reply(nullptr, errOf(startShell(req.sid, req.shell, term)), req);
  } else if (op == "shell.resize") {
    reply(nullptr, errOf(shellResize(req.sid, req.cols, req.rows)), req);
  } else if (op == "shell.in") {
    auto s = shellIn(req.sid, req.data);
    if (!s) reply(nullptr, s.error().text(), req);
  } else if (op == "shell.kill") {
    killShell(req.sid);
    reply(nullptr, std::nullopt, req);
  } else if (op == "proc.list") {
    auto r = listProcesses(ctx_.timing);
    util::Json p = util::Json::object();
    if (r) {
      util::Json list = util::Json::array();
      for (const auto& x : *r)
        list.push_back({{"pid", x.pid},
                        {"ppid", x.ppid},
                        {"name", x.name},
                        {"cpu", x.cpu},
                        {"mem", x.mem},
                        {"user", x.user},
                        {"cmd", x.cmd}});
      p["procs"] = list;
      reply(p, std::nullopt, req);
    } else {
      p["procs"] = nullptr;
      reply(p, r.error().text(), req);
    }
  } else if (op == "proc.kill") {
    reply(nullptr, errOf(killProc(req.pid)), req);
  } else if (op == "proc.end") {
    reply(nullptr, errOf(endProc(req.pid)), req);
  } else if (op == "svc.list") {
    auto r = listServices(ctx_.services);
    util::Json p = util::Json::object();
    if (r) {
      util::Json list = util::Json::array();
      for (const auto& s : *r)
        list.push_back(
            {{"name", s.name}, {"display", s.display}, {"state", s.state}, {"start", s.start}});
      p["services"] = list;
      reply(p, std::nullopt, req);
    } else {
      p["services"] = nullptr;
      reply(p, r.error().text(), req);
    }
  } else if (op == "svc.ctl") {
    reply(nullptr, errOf(controlService(ctx_.services, req.name, req.action, ctx_.timing)), req);
  } else {
    reply(nullptr, "unknown operation " + util::quote(op), req);
  }
}

void toolsConn::reply(util::Json payload, const std::optional<std::string>& error,
                      const toolReq& req) {
  if (!payload.is_object()) payload = statusPayload();
  payload["id"] = req.id;
  if (error)
    payload["error"] = *error;
  else
    payload["ok"] = true;
  // A reply the viewer cannot take (a listing larger than its message limit) would leave the
  // request unanswered: the failure is the answer then.
  auto sent = trySendText(util::dumpJson(payload));
  if (!sent && dc_.lock())
    (void)trySendText(util::dumpJson({{"error", sent.error().text()}, {"id", req.id}}));
}

void toolsConn::send(const util::Json& v) { sendText(util::dumpJson(v)); }

void toolsConn::sendText(const std::string& text) { (void)trySendText(text); }

util::Status toolsConn::trySendText(std::string_view text) {
  auto dc = dc_.lock();
  if (!dc) return util::fail("data channel is closed");  // the message goes nowhere
  for (int i = 0; i < ctx_.timing.sendWaits && dc->bufferedAmount() > ctx_.timing.sendLimit; ++i)
    std::this_thread::sleep_for(ctx_.timing.sendPoll);
  return dc->sendText(text);
}

std::size_t toolsConn::maxMessageSize() const {
  auto dc = dc_.lock();
  return dc ? dc->maxMessageSize() : 0;
}

void toolsConn::closeAll() {
  std::vector<std::string> sids;
  std::map<std::string, std::shared_ptr<putFile>> puts;
  {
    std::lock_guard lk(mu_);
    for (const auto& [sid, _] : shells_) sids.push_back(sid);
    puts.swap(puts_);
  }
  for (const auto& sid : sids) killShell(sid);
  for (const auto& [_, p] : puts) abandonPut(p);
}

}  // namespace tools
