#include "session/clipboard.h"

#include <string>

namespace session {

void clipboardLoop(const ClipLink& link, const ClipTiming& timing) {
  std::uint32_t stored = link.clip->SequenceNumber();  // what this loop last put in lastClip
  {
    std::lock_guard lk(*link.mu);
    *link.lastClip = stored;
  }
  // A repeating timer: ticks keep their schedule however long one pass takes.
  auto next = util::Clock::now() + timing.poll;
  for (;;) {
    auto now = util::Clock::now();
    if (next > now) {
      if (link.closed->waitFor(next - now)) return;
    } else if (link.closed->raised()) {
      return;
    }
    next += timing.poll;
    if (next < util::Clock::now()) next = util::Clock::now() + timing.poll;  // skip missed ticks

    std::uint32_t seq = link.clip->SequenceNumber();
    std::uint32_t old = 0;
    {
      std::lock_guard lk(*link.mu);
      old = *link.lastClip;
      if (old != stored) {
        // The input channel stored the number of its own write after `seq` was read: `seq`
        // may predate that write, and storing it would make the viewer's text look new.
        // Keep the newer number; a later change still shows on the next tick.
        stored = old;
        continue;
      }
      *link.lastClip = seq;
      stored = seq;
    }
    if (seq == old) continue;
    auto text = link.clip->GetClipboard();
    if (!text || text->empty() || text->size() >= kMaxClipBytes) continue;
    if (link.sendInput) link.sendInput(util::Json{{"t", "clip"}, {"text", *text}});
  }
}

}  // namespace session
