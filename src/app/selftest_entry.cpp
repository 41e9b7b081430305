#include "app/selftest_entry.h"

#include <chrono>

#include "video/selftest.h"

namespace app {

util::Status runSelfTest(std::ostream& out, int fps) {
  return video::SelfTest(out, std::chrono::seconds(10), fps);
}

}  // namespace app
