// Captures over desktop duplication (platform/dda.h): the fast capturer (each new desktop image
// of one monitor copied into a pooled BGRA frame, the duplication opened anew when access is
// lost) and the damage-driven capture of the tile stream.
#pragma once

#include "platform/dda.h"
#include "video/capture.h"

namespace video {

// Capture name of desktop duplication, shown to the viewer.
inline constexpr const char* desktopDuplicationName = "Desktop Duplication (GPU)";

// Opens the duplication of the monitor with these corners through `layer` (which must outlive
// the capturer) on the desktop thread. Fails with "desktop duplication: " and the layer's text.
util::Result<fastCapturerPtr> newDDACapturer(const platform::ddaLayer& layer, Point topLeft,
                                             Point bottomRight, fastTiming timing = {});

// The damage-driven capture over desktop duplication, for the tile stream: a new desktop image
// is copied into the kept picture and reported as changed all over; a still screen costs one
// look per Grab and nothing else. WaitChange looks every `pollStep` on the desktop thread
// without waiting there, so input is never held up behind it. A picture that the duplication
// has not delivered yet is taken with the standard copy on the first Grab.
util::Result<damageCapturerPtr> newDDADamageCapturer(
    const platform::ddaLayer& layer, const MonitorRect& r,
    std::chrono::milliseconds pollStep = std::chrono::milliseconds(8));

}  // namespace video
