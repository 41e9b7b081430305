#include "rtc/gst_common.h"

#include <gst/gst.h>

#include <mutex>

namespace rtc {

void ensureGstreamer() {
  static std::once_flag once;
  std::call_once(once, [] {
    gst_init(nullptr, nullptr);
#ifdef ORVANE_GST_STATIC_PLUGINS
    registerStaticPlugins();
#endif
    // Streaming threads of a finished pipeline end with it instead of waiting, idle, in
    // GLib's pool: a closed session leaves no thread behind.
    g_thread_pool_set_max_unused_threads(0);
  });
}

}  // namespace rtc
