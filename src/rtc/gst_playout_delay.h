// The playout-delay RTP header extension, sending "no delay" (a minimum and a maximum of 0):
// a viewer that offers it shows each picture as soon as it is decoded instead of holding it in
// its jitter buffer. Our pictures come when the screen changes, not at a steady rate, so a
// smoothing delay buys nothing and costs the technician every frame's latency.
#pragma once

#include <gst/gst.h>

namespace rtc {

// A new extension element (a reference of the caller's own) that writes itself with header id `id`
// (1-14), or nullptr when the RTP library has no header-extension support.
GstElement* newPlayoutDelayExtension(unsigned id);

}  // namespace rtc
