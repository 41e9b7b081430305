// Returning memory to the system. By default the allocator keeps what a finished session freed
// (pictures, the encoder's buffers, the stack's queues) in its arenas, so an agent that serves
// many sessions would stay at its largest size. Large blocks therefore come straight from the
// system and go back to it when freed, the threads share few arenas, and after a session the
// free pages are handed back.
#pragma once

namespace platform {

// Once per process, before the first session (later calls do nothing).
void returnLargeBlocks();
// After a session has freed what it used.
void releaseFreeMemory();

}  // namespace platform
