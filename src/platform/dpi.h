// Per-monitor DPI awareness, so that monitor rectangles and captures are in physical pixels.
#pragma once

namespace platform {

// Declares the process per-monitor DPI aware where the system scales for DPI; its result is
// ignored. Call once, before any monitor is enumerated or the screen captured.
void declareDpiAware();

}  // namespace platform
