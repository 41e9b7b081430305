// How the program loads system libraries: only from the system folder, never from the
// program's own folder (which may be Downloads, where anyone's dxgi.dll can lie) or the
// current one. Called first thing in every program's entry point, before any thread starts.
#pragma once

namespace platform {

void loadSystemLibrariesOnly();

}  // namespace platform
