// The process-wide library search limited to System32 (SetDefaultDllDirectories), which also
// governs the delay-loaded imports' LoadLibrary calls and the libraries those load.
#include <windows.h>

#include "platform/loader.h"

namespace platform {

void loadSystemLibrariesOnly() { SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32); }

}  // namespace platform
