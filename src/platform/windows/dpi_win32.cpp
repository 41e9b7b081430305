// Per-monitor DPI awareness (version 2) through user32, loaded by name: systems without
// SetProcessDpiAwarenessContext keep their default and nothing is done.
#include <windows.h>

#include "platform/dpi.h"

namespace platform {

void declareDpiAware() {
  using SetContextFn = BOOL(WINAPI*)(HANDLE);
  HMODULE user32 = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!user32) return;
  auto fn = reinterpret_cast<SetContextFn>(
      reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")));
  if (!fn) return;
  // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2 is the handle value -4.
  (void)fn(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4)));
}

}  // namespace platform
