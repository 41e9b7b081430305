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
  });
}

}  // namespace rtc
