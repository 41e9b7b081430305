// Durations written the way the server side expects them: unit letters with leading zero units
// left out ("10m0s", "30s", "1h0m0s", "1.5s", "300ms", "0s").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace util {

std::string goDuration(std::int64_t nanoseconds);

template <class Rep, class Period>
std::string goDuration(std::chrono::duration<Rep, Period> d) {
  return goDuration(
      static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()));
}

}  // namespace util
