// GStreamer set-up shared by the stack's files: initialised once per process, on first use.
#pragma once

namespace rtc {

void ensureGstreamer();

}  // namespace rtc
