// The -selftest entry: measures capture and encoding for 10 s and prints the report.
#pragma once

#include <ostream>

#include "util/result.h"

namespace app {

util::Status runSelfTest(std::ostream& out, int fps);

}  // namespace app
