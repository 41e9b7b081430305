// The fast capturer over desktop duplication (platform/dda.h): each new desktop image of one
// monitor copied into a pooled BGRA frame, the duplication opened anew when access is lost.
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

}  // namespace video
