#include "app/selftest_entry.h"

#include <chrono>

#if __has_include("video/selftest.h")
#include "video/selftest.h"
#define ORVANE_HAVE_SELFTEST 1
#endif

namespace app {

util::Status runSelfTest(std::ostream& out, int fps) {
#ifdef ORVANE_HAVE_SELFTEST
  return video::SelfTest(out, std::chrono::seconds(10), fps);
#else
  (void)out;
  (void)fps;
  return util::fail("not available yet");
#endif
}

}  // namespace app
