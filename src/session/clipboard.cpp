#include "session/clipboard.h"

#include <string>

namespace session {

void clipboardLoop(const ClipLink& link, const ClipTiming& timing) {
  // The starting number. Should the input channel store the number of a write of its own
  // meanwhile, take the number again, so that its write is not made to look new.
  std::uint32_t stored = 0;  // what this loop last put in lastClip
  for (;;) {
    std::uint32_t before = 0;
    {
      std::lock_guard lk(*link.mu);
      before = *link.lastClip;
    }
    std::uint32_t seq = link.clip->SequenceNumber();
    std::lock_guard lk(*link.mu);
    if (*link.lastClip == before) {
      *link.lastClip = seq;
      stored = seq;
      break;
    }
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
