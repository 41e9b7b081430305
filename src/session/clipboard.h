// The clipboard watcher of a session: polls the local clipboard's sequence number and sends
// new text to the viewer as {"t":"clip","text":...}. The number recorded in lastClip (also by
// the input channel after it wrote the viewer's text) keeps the agent's own writes from being
// echoed back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/clipboard.h"
#include "util/event.h"
#include "util/json.h"

namespace session {

struct ClipTiming {
  util::Duration poll = std::chrono::milliseconds(700);
};

// Texts of this many UTF-8 bytes or more are never sent.
inline constexpr std::size_t kMaxClipBytes = 1048576;

struct ClipLink {
  std::mutex* mu = nullptr;             // the session lock
  std::uint32_t* lastClip = nullptr;    // guarded by *mu
  const util::Event* closed = nullptr;  // the session's closed signal
  std::function<void(const util::Json&)> sendInput;
  platform::Clipboard* clip = nullptr;
};

// Runs until *closed is raised. Text already on the clipboard when it starts is not sent; a
// change that cannot be read, is empty or is too large is skipped, not retried.
void clipboardLoop(const ClipLink& link, const ClipTiming& timing = {});

}  // namespace session
