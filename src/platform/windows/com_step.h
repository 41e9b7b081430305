// Helpers of the native media layers: the "%s (0x%08lx)" error text of a failed step, and the
// release of a COM reference that may be none.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdio>

namespace platform {

// Writes "step (0x%08lx)" into err, cut to errLen; nothing without a buffer.
inline void setStepError(char* err, std::int32_t errLen, const char* step, HRESULT hr) {
  if (!err || errLen <= 0) return;
  std::snprintf(err, static_cast<std::size_t>(errLen), "%s (0x%08lx)", step,
                static_cast<unsigned long>(hr));
}

// Releases the reference, if any, and clears the pointer.
template <class T>
void releaseCOM(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

}  // namespace platform
