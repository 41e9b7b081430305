// Clipboard text. A Clipboard gives the text on the system clipboard, replaces it, and keeps a
// sequence number that changes whenever the clipboard's content changes (the agent's own
// writes included), so that a watcher can poll cheaply and recognise its own writes.
//
// Windows: the Win32 clipboard (CF_UNICODETEXT) and GetClipboardSequenceNumber.
// X11: the CLIPBOARD selection (UTF8_STRING), served and read by a clipboard thread that owns
// a small window; the sequence number counts XFixes selection-owner changes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/text.h"

namespace platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // The current sequence number; reading it never touches the clipboard's content.
  virtual std::uint32_t SequenceNumber() = 0;
  // The clipboard's text; an empty text (and no error) when it holds no text. Errors:
  // "clipboard busy", "lock failed".
  virtual util::Result<std::string> GetClipboard() = 0;
  // Replaces the clipboard's content with `text` (UTF-8; invalid sequences become U+FFFD) and
  // returns the sequence number after the write. A text with a NUL character is refused and
  // the clipboard left as it was. Errors: "clipboard busy", "alloc failed", "lock failed",
  // "set failed".
  virtual util::Result<std::uint32_t> SetClipboard(const std::string& text) = 0;
};

// The process-wide system clipboard of the platform backend.
Clipboard& systemClipboard();

struct ClipboardTiming {
  // Windows: attempts to open the clipboard, and the wait after each failed one.
  int openAttempts = 10;
  std::chrono::milliseconds openRetry{20};
  // X11: how long the selection's owner may take to answer (each step of an incremental
  // transfer included) before the clipboard counts as busy.
  std::chrono::milliseconds replyTimeout{1000};
  // X11: the largest property written in one piece; longer texts go incrementally (INCR).
  // 0: what the server's maximum request size allows.
  std::size_t maxChunk = 0;
};

// A separate connection to the system clipboard (on X11 its own client and window), for tests
// and tools; the agent uses systemClipboard().
std::unique_ptr<Clipboard> newSystemClipboard(const ClipboardTiming& timing);

// The error for a text with a NUL character.
inline constexpr std::string_view kClipNulError = "invalid argument";

inline bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// An in-memory clipboard with sequence numbers, for tests and for hosts without a clipboard.
class MemoryClipboard : public Clipboard {
 public:
  std::uint32_t SequenceNumber() override {
    std::lock_guard lk(mu_);
    return seq_;
  }
  util::Result<std::string> GetClipboard() override {
    std::lock_guard lk(mu_);
    if (busy_) return util::fail("clipboard busy");
    return text_;
  }
  util::Result<std::uint32_t> SetClipboard(const std::string& text) override {
    if (hasNul(text)) return util::fail(std::string(kClipNulError));
    std::lock_guard lk(mu_);
    if (busy_) return util::fail("clipboard busy");
    text_ = util::validUTF8(text);
    return ++seq_;
  }

  // What another program does: put text (or, with setImage, only a picture) on the
  // clipboard; each is one change.
  void copyText(std::string text) {
    std::lock_guard lk(mu_);
    text_ = std::move(text);
    ++seq_;
  }
  void copyImage() {
    std::lock_guard lk(mu_);
    text_.clear();
    ++seq_;
  }
  // While busy, reads and writes fail with "clipboard busy" (the clipboard is held open).
  void setBusy(bool busy) {
    std::lock_guard lk(mu_);
    busy_ = busy;
  }
  std::string text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
  std::uint32_t seq_ = 1;
  bool busy_ = false;
};

}  // namespace platform
