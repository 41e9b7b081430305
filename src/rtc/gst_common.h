// GStreamer set-up shared by the stack's files: initialised once per process, on first use.
#pragma once

namespace rtc {

void ensureGstreamer();

#ifdef ORVANE_GST_STATIC_PLUGINS
// Registers the plugins linked into the program (gst_static_plugins.cpp).
void registerStaticPlugins();
#endif

}  // namespace rtc
