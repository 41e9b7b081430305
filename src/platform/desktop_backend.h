// Backend half of the desktop thread (implemented per platform).
#pragma once

namespace platform {

// Attaches the desktop thread to the current input desktop (X11: (re)opens its display
// connection when it has none or the old one broke). Called only on the desktop thread.
void syncInputDesktop();

}  // namespace platform
