#include "platform/memory.h"

#include <malloc.h>

#include <mutex>

namespace platform {

void returnLargeBlocks() {
#if defined(__GLIBC__)
  static std::once_flag once;
  // A fixed threshold: glibc would otherwise raise it to the size of every large block freed,
  // and serve the next session's pictures from arenas that never shrink.
  std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, 1 << 20); });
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
