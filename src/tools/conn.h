// One tools channel's state and its request record (shared by the operation files).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/exec.h"
#include "tools/paths.h"
#include "tools/tools.h"
#include "util/json.h"

namespace tools {

struct toolReq {
  std::string id, op, path, to, sid, shell, data, name, action;
  std::int64_t size = 0;
  std::int64_t pid = 0;
  std::int64_t cols = 0, rows = 0;  // "shell.resize"
  // "shell.start": run on a pseudo-terminal of this size (not range-checked yet).
  std::optional<std::pair<std::int64_t, std::int64_t>> pty;
};

// Strict decoding: a value of the wrong type makes the whole message undecodable (nullopt).
// Bytes that are not UTF-8 and unpaired escaped surrogates read as U+FFFD; with `wtf8Paths`
// (the Windows rule, kWtf8Paths) `path` and `to` keep their escaped surrogates, in WTF-8.
std::optional<toolReq> decodeToolReq(std::string_view text, bool wtf8Paths = kWtf8Paths);
// For a JSON object that is no valid request (a number out of range, a wrong type): its `id`,
// empty when that is unreadable too, so that the request can be answered. Nullopt otherwise.
std::optional<std::string> badRequestId(std::string_view text);

struct shellProc {
  platform::ProcessPtr cmd;
  bool terminal = false;  // on a pseudo-terminal
};

struct putFile {
  std::mutex mu;  // guards f and got against clean-up running beside a chunk
  std::FILE* f = nullptr;
  std::string tmp;
  std::string dst;
  std::int64_t got = 0;
  std::int64_t size = 0;
};

class toolsConn;

// What the tools channels of one session run at once, shared by those channels.
struct sessionBudget {
  std::atomic<int> requests{0};
  std::mutex startMu;  // one shell or upload start at a time: count, then register
  std::mutex mu;       // guards conns
  std::vector<std::weak_ptr<toolsConn>> conns;

  // Shells or uploads (`shells` false) of all the session's channels.
  std::size_t running(bool shells);
};

// The budget of the session that `key` names (its identity while any of its channels lives);
// a budget of its own for a null key.
std::shared_ptr<sessionBudget> budgetFor(const void* key);

class toolsConn : public std::enable_shared_from_this<toolsConn> {
 public:
  toolsConn(const rtc::DataChannelPtr& dc, ToolsContext ctx) : dc_(dc), ctx_(std::move(ctx)) {}

  // Joins the budget of its session (once, right after creation).
  void joinBudget();
  std::size_t shellCount();
  std::size_t putCount();

  void onMessage(const std::string& data);
  void handle(const toolReq& req);
  void reply(util::Json payload, const std::optional<std::string>& error, const toolReq& req);
  void send(const util::Json& v);
  // The same for a message already written as JSON text.
  void sendText(const std::string& text);
  // The same, saying whether the channel took the message: it fails when the channel is gone
  // or refuses it (larger than the viewer accepts).
  util::Status trySendText(std::string_view text);
  // The largest message the viewer takes (0 once the channel is gone).
  std::size_t maxMessageSize() const;
  void closeAll();

  // File transfers (they reply themselves).
  void download(const toolReq& req);
  void putBegin(const toolReq& req);
  void putChunk(const toolReq& req);
  void putEnd(const toolReq& req);

  // Shells.
  util::Status startShell(const std::string& sid, const std::string& shell,
                          const std::optional<platform::TerminalSize>& terminal = {});
  void killShell(const std::string& sid);
  util::Status shellIn(const std::string& sid, const std::string& data);
  util::Status shellResize(const std::string& sid, std::int64_t cols, std::int64_t rows);

  const ToolsContext& ctx() const { return ctx_; }
  bool sessionEnded() const { return ctx_.closed && ctx_.closed->raised(); }

 private:
  void abandonPut(const std::shared_ptr<putFile>& p);

  // Weak: the channel owns its callbacks, which own this state.
  std::weak_ptr<rtc::DataChannel> dc_;
  ToolsContext ctx_;
  std::shared_ptr<sessionBudget> budget_;
  std::mutex mu_;  // guards shells_ and puts_
  std::map<std::string, std::shared_ptr<shellProc>> shells_;
  std::map<std::string, std::shared_ptr<putFile>> puts_;
};

}  // namespace tools
