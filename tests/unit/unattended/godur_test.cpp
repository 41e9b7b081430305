#include <gtest/gtest.h>

#include <chrono>

#include "util/godur.h"

using namespace std::chrono_literals;

TEST(GoDuration, MatchesGoFormatting) {
  struct Case {
    std::int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1500, "1.5\xC2\xB5s"},
      {300'000'000, "300ms"},
      {1'500'000, "1.5ms"},
      {1'000'000'000, "1s"},
      {1'500'000'000, "1.5s"},
      {30'000'000'000, "30s"},
      {600'000'000'000, "10m0s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'723'000'000'000, "1h2m3s"},
      {62'000'000'001, "1m2.000000001s"},
      {-1'500'000'000, "-1.5s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::goDuration(c.ns), c.want) << c.ns;
}

TEST(GoDuration, TakesChronoDurations) {
  EXPECT_EQ(util::goDuration(10min), "10m0s");
  EXPECT_EQ(util::goDuration(300ms), "300ms");
  EXPECT_EQ(util::goDuration(1h), "1h0m0s");
}
