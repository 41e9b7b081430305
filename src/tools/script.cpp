#include "tools/script.h"

#include <fmt/format.h>

#include <optional>
#include <thread>

#include "platform/exec.h"
#include "platform/tempfile.h"
#include "util/godur.h"
#include "util/text.h"
#include "util/thread.h"

namespace tools {

std::chrono::seconds scriptLimit(std::int64_t timeoutSeconds) {
  if (timeoutSeconds < 1 || timeoutSeconds > 3600) return std::chrono::seconds(600);
  return std::chrono::seconds(timeoutSeconds);
}

std::size_t capBuf::Write(std::string_view p) {
  std::size_t room = b.size() < max ? max - b.size() : 0;
  if (room == 0) return p.size();
  if (p.size() <= room) {
    b.append(p);
  } else {
    b.append(p.substr(0, room));
    b.append(kMarker);
  }
  return p.size();
}

std::optional<ScriptKind> windowsScriptKind(std::string_view shell, std::string_view script) {
  if (shell == "cmd") {
    std::string content = "@echo off\r\nchcp 65001>nul\r\n";
    for (char c : script) {
      if (c == '\n')
        content += "\r\n";
      else
        content += c;
    }
    return ScriptKind{".cmd", std::move(content), false, {"cmd.exe", "/Q", "/C"}};
  }
  if (shell == "powershell") {
    std::string content = "\xEF\xBB\xBF";
    content.append(script);
    return ScriptKind{".ps1",
                      std::move(content),
                      false,
                      {"powershell.exe", "-NoLogo", "-NoProfile", "-NonInteractive",
                       "-ExecutionPolicy", "Bypass", "-File"}};
  }
  return std::nullopt;
}

std::optional<ScriptKind> posixScriptKind(std::string_view shell, std::string_view script) {
  if (shell == "sh" || shell == "bash")
    return ScriptKind{".sh", std::string(script), true, {std::string(shell)}};
  return std::nullopt;
}

namespace {

void appendWindowsArg(std::string& out, std::string_view s) {
  if (s.empty()) {
    out += "\"\"";
    return;
  }
  bool needsBackslash = false, hasSpace = false;
  for (char c : s) {
    if (c == '"' || c == '\\') needsBackslash = true;
    if (c == ' ' || c == '\t') hasSpace = true;
  }
  if (!needsBackslash && !hasSpace) {
    out.append(s);
    return;
  }
  if (!needsBackslash) {
    out += '"';
    out.append(s);
    out += '"';
    return;
  }
  if (hasSpace) out += '"';
  std::size_t slashes = 0;
  for (char c : s) {
    if (c == '\\') {
      slashes++;
    } else if (c == '"') {
      out.append(slashes + 1, '\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    out += c;
  }
  if (hasSpace) {
    out.append(slashes, '\\');
    out += '"';
  }
}

// Deletes the script file on every way out of RunScript, after the process has ended.
struct FileRemover {
  std::string path;
  ~FileRemover() { platform::removeFile(path); }
};

ScriptResult failed(const util::Error& e) { return ScriptResult{-1, "", e}; }

std::int64_t exitCodeOf(int code) {
#ifdef _WIN32
  // Windows exit codes are unsigned 32-bit values (NTSTATUS codes included).
  return static_cast<std::int64_t>(static_cast<std::uint32_t>(code));
#else
  return code;  // -1: ended by a signal, no exit status
#endif
}

}  // namespace

std::string windowsCommandLine(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); i++) {
    if (i) out += ' ';
    appendWindowsArg(out, args[i]);
  }
  return out;
}

ScriptResult RunScript(std::string_view shell, std::string_view script, util::Duration limit,
                       const ScriptTiming& timing) {
#ifdef _WIN32
  auto kind = windowsScriptKind(shell, script);
#else
  auto kind = posixScriptKind(shell, script);
#endif
  if (!kind)
    return failed(
        util::Error(fmt::format("shell {} isn't available on this computer", util::quote(shell))));

  auto file =
      platform::createTempFile("orvane-task-", kind->suffix, kind->content, kind->executable);
  if (!file) return failed(file.error());
  FileRemover remover{*file};

  platform::ProcessOptions opts;
  opts.argv = kind->args;
  opts.argv.push_back(*file);
  opts.program = opts.argv.front();
  opts.commandLine = windowsCommandLine(opts.argv);
  opts.pipeStdin = false;
  opts.mergeStderr = true;
  auto started = platform::startProcess(opts);
  if (!started) return failed(started.error());
  platform::ProcessPtr proc = *started;

  // The waiting task: collects the output until every writer is gone, then the exit code. What
  // it shares lives beside it, since after a time-out it may outlive this call (see below).
  struct Shared {
    std::mutex mu;  // guards out
    capBuf out;
    util::Chan<int> done{1};
  };
  auto sh = std::make_shared<Shared>();
  auto waiter = util::startThread([sh, proc] {
    char buf[16384];
    constexpr auto kSameWrite = std::chrono::milliseconds(50);
    std::optional<std::chrono::steady_clock::time_point> filledAt;
    for (;;) {
      // Never read exactly up to the limit while more may be waiting: output that goes on
      // past the limit then arrives in the same piece and gets the truncation marker.
      std::size_t want = sizeof(buf);
      {
        std::lock_guard lk(sh->mu);
        const capBuf& out = sh->out;
        std::size_t room = out.b.size() < out.max ? out.max - out.b.size() : 0;
        if (room > 0 && room < want) want = room + 1;
        if (room == want) want--;
      }
      auto n = proc->read(buf, want);
      if (!n || *n == 0) break;
      std::lock_guard lk(sh->mu);
      capBuf& out = sh->out;
      // A pipe does not keep the writer's boundaries: bytes that follow a read ending
      // exactly at the limit within a moment belong to the same write, so they are marked
      // as cut off instead of vanishing silently.
      if (out.b.size() == out.max && filledAt &&
          std::chrono::steady_clock::now() - *filledAt < kSameWrite)
        out.b.append(capBuf::kMarker);
      out.Write(std::string_view(buf, *n));
      if (out.b.size() == out.max) filledAt = std::chrono::steady_clock::now();
    }
    sh->done.push(proc->wait());
  });
  if (!waiter) {
    (void)proc->killTree();
    proc->wait();
    return failed(waiter.error());
  }

  ScriptResult r;
  auto code = sh->done.popFor(limit);
  bool finished = code.has_value();
  if (code) {
    r.exit = *code == 0 ? 0 : exitCodeOf(*code);
  } else {
    (void)proc->killTree();
    // A descendant that left the process group survives the kill and may keep the output pipe
    // open for ever: after a grace the output is given up, and the result goes out.
    finished = sh->done.popFor(timing.outputGrace).has_value();
    if (!finished) {
      proc->abandonOutput();
      finished = sh->done.popFor(timing.outputGrace).has_value();
    }
    r.exit = -1;
    r.error = util::Error("timed out after " + util::goDuration(limit));
  }
  if (finished)
    waiter->join();
  else
    waiter->detach();  // it still holds the process and the output it shares, and ends with them
  {
    std::lock_guard lk(sh->mu);
    r.output = util::validUTF8(sh->out.b);
  }
  return r;
}

}  // namespace tools
