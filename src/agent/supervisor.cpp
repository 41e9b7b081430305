#include "agent/supervisor.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "util/json.h"
#include "util/log.h"
#include "util/thread.h"

namespace agent {

std::string encodeWorkerStart(const WorkerStart& w) {
  return util::dumpJson({{"device", w.device},
                         {"level", w.level},
                         {"secret", w.secret},
                         {"server", w.server},
                         {"user", w.user}});
}

util::Result<WorkerStart> decodeWorkerStart(const std::string& line) {
  auto j = util::parseJson(line);
  if (!j || !j->is_object()) return util::fail("bad start line from the service");
  WorkerStart w;
  for (auto [key, out] : {std::pair{"device", &w.device},
                          {"level", &w.level},
                          {"secret", &w.secret},
                          {"server", &w.server},
                          {"user", &w.user}}) {
    auto it = j->find(key);
    if (it == j->end()) continue;
    if (!it->is_string()) return util::fail("bad start line from the service");
    *out = it->get<std::string>();
  }
  if (w.device.empty() || w.secret.empty()) return util::fail("no device identity stored");
  return w;
}

std::string workerReadyLine(const std::string& screen) {
  return util::dumpJson({{"screen", screen}, {"type", "ready"}});
}
std::string workerSasLine() { return util::dumpJson({{"type", "sas"}}); }

// What the loop waits on: news of a session change, lines and ends of the current worker, stop.
struct Supervisor::Inbox {
  std::mutex mu;
  std::condition_variable cv;
  bool news = false;
  void poke(bool sessionNews) {
    {
      std::lock_guard lk(mu);
      news = news || sessionNews;
    }
    cv.notify_all();
  }
};

// One worker, and the task that reads its lines and waits for its end.
struct Supervisor::Slot {
  std::unique_ptr<platform::SessionWorker> worker;
  platform::ConsoleSession session;
  util::Clock::time_point started;
  std::thread reader;
  bool askedToStop = false;  // loop only
  // Guarded by the inbox's lock:
  std::deque<std::string> lines;
  bool ended = false;
  int code = 0;
};

Supervisor::Supervisor(platform::SessionHost& host, std::string program, WorkerStart identity,
                       SupervisorTiming timing, bool verboseWorkers)
    : host_(host),
      program_(std::move(program)),
      identity_(std::move(identity)),
      timing_(timing),
      verbose_(verboseWorkers),
      inbox_(std::make_shared<Inbox>()) {}

Supervisor::~Supervisor() {
  if (cur_) endWorker();
}

bool Supervisor::startWorker(const platform::ConsoleSession& s) {
  auto w = host_.startWorker(program_, s, verbose_);
  if (!w) {
    util::log("supervisor: session worker not started in session {}: {}", s.id, w.error().text());
    return false;
  }
  WorkerStart start = identity_;
  start.user = s.user;
  if (auto st = (*w)->writeLine(encodeWorkerStart(start)); !st)
    util::log("supervisor: session worker's start: {}", st.error().text());
  auto slot = std::make_shared<Slot>();
  slot->worker = std::move(*w);
  slot->session = s;
  slot->started = util::Clock::now();
  auto reader = util::startThread([slot, inbox = inbox_] {
    for (;;) {
      auto line = slot->worker->readLine();
      if (!line) break;
      {
        std::lock_guard lk(inbox->mu);
        slot->lines.push_back(std::move(*line));
      }
      inbox->poke(false);
    }
    std::optional<int> code;
    while (!(code = slot->worker->waitExit(std::chrono::seconds(1)))) {
    }
    {
      std::lock_guard lk(inbox->mu);
      slot->ended = true;
      slot->code = *code;
    }
    inbox->poke(false);
  });
  if (!reader) {  // without its reader nobody would see it end: it may not run
    util::log("supervisor: session worker's reader: {}", reader.error().text());
    slot->worker->kill();
    while (!slot->worker->waitExit(std::chrono::seconds(1))) {
    }
    return false;
  }
  slot->reader = std::move(*reader);
  util::log("supervisor: session worker {} started in session {} ({})", slot->worker->pid(), s.id,
            s.user.empty() ? "nobody logged on" : s.user);
  cur_ = std::move(slot);
  return true;
}

// Asks the current worker to stop and returns once it has ended; kills it after the grace
// period. Nothing else may start before this returns.
void Supervisor::endWorker() {
  auto slot = std::move(cur_);
  slot->askedToStop = true;
  slot->worker->closeInput();
  std::unique_lock lk(inbox_->mu);
  auto ended = [&] { return slot->ended; };
  if (!inbox_->cv.wait_for(lk, timing_.stopGrace, ended)) {
    util::log("supervisor: session worker {} did not stop: killed", slot->worker->pid());
    lk.unlock();
    slot->worker->kill();
    lk.lock();
    while (!inbox_->cv.wait_for(lk, timing_.stopGrace, ended))
      util::log("supervisor: session worker {} has still not ended", slot->worker->pid());
  }
  lk.unlock();
  slot->reader.join();
  util::log("supervisor: session worker {} ended ({})", slot->worker->pid(), slot->code);
}

void Supervisor::handleLines() {
  std::deque<std::string> lines;
  {
    std::lock_guard lk(inbox_->mu);
    lines.swap(cur_->lines);
  }
  for (const auto& line : lines) {
    auto j = util::parseJson(line);
    std::string type = j && j->is_object() ? j->value("type", "") : "";
    if (type == "sas") {
      host_.sendSecureAttention(cur_->session);
    } else if (type == "ready") {
      util::log("supervisor: session worker {} is on its desktop: {}", cur_->worker->pid(),
                j->value("screen", ""));
    }
  }
}

int Supervisor::Run(const util::Event& stop) {
  host_.watch([inbox = inbox_](platform::SessionChange) { inbox->poke(true); });
  util::EventHook wake(&stop, [inbox = inbox_] { inbox->poke(false); });
  util::Duration backoff = timing_.backoffStart;
  auto nextStart = util::Clock::now();
  while (!stop.raised()) {
    {
      std::lock_guard lk(inbox_->mu);
      inbox_->news = false;
    }
    auto want = host_.activeSession();
    auto now = util::Clock::now();
    if (cur_) {
      handleLines();
      bool ended = false;
      int code = 0;
      {
        std::lock_guard lk(inbox_->mu);
        ended = cur_->ended;
        code = cur_->code;
      }
      if (ended) {
        auto slot = std::move(cur_);
        slot->reader.join();
        util::log("supervisor: session worker {} exited ({})", slot->worker->pid(), code);
        if (code == kExitRevoked) return kExitRevoked;
        if (!want || *want != slot->session) {
          // Its session went away under it (a log-off ends the session's processes): that is
          // a session change, not a failure.
          backoff = timing_.backoffStart;
          nextStart = now;
        } else {
          if (now - slot->started >= timing_.stableRun) backoff = timing_.backoffStart;
          nextStart = now + backoff;
          if (backoff < timing_.backoffCap) backoff = std::min(backoff * 2, timing_.backoffCap);
        }
      } else if (!want || *want != cur_->session) {
        util::log("supervisor: the console session changed");
        endWorker();
        backoff = timing_.backoffStart;
        nextStart = util::Clock::now();
        continue;  // look at the session afresh: it may have changed again meanwhile
      }
    }
    if (!cur_ && want && now >= nextStart && !startWorker(*want)) {
      nextStart = now + backoff;
      if (backoff < timing_.backoffCap) backoff = std::min(backoff * 2, timing_.backoffCap);
    }
    auto until = now + timing_.recheck;
    if (!cur_ && want) until = std::min(until, nextStart);
    std::unique_lock lk(inbox_->mu);
    inbox_->cv.wait_until(lk, until, [&] {
      return inbox_->news || stop.raised() || (cur_ && (cur_->ended || !cur_->lines.empty()));
    });
  }
  if (cur_) endWorker();
  return 0;
}

}  // namespace agent
