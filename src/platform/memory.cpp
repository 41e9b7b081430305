#include "platform/memory.h"

#include <malloc.h>

#include <mutex>

namespace platform {

void returnLargeBlocks() {
#if defined(__GLIBC__)
  static std::once_flag once;
  // A fixed threshold: glibc would otherwise raise it to the size of every large block freed,
  // and serve the next session's pictures from arenas that never shrink.
  // Few arenas: every session's threads are new threads, and with an arena for each (up to
  // eight per core) the pieces the sessions leave in them add up to megabytes that are
  // never handed back. Small blocks come from the threads' own caches anyway.
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_ARENA_MAX, 2);
  });
#endif
}

void releaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#elif defined(_WIN32)
  _heapmin();
#endif
}

}  // namespace platform
