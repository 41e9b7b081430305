// The capture-and-encode speed test behind the program's -selftest option: captures the first
// monitor the way a session would (fast capturer, else the standard copy), encodes as fast as it
// can for the given duration, and prints a short report.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>

#include "util/result.h"
#include "video/capture.h"
#include "video/encoder.h"

namespace video {

util::Status SelfTest(std::ostream& out, std::chrono::nanoseconds duration, int fps);

// The same test against a given screen and encoder factory (tests script both).
using encoderFactory = std::function<util::Result<encoderPtr>(int, int, int, float)>;
util::Status selfTestWith(std::ostream& out, std::chrono::nanoseconds duration, int fps,
                          screenSource& screen, const encoderFactory& newEncoder);

}  // namespace video
