#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>

#include "support/xvfb.h"
#include "video/selftest.h"

namespace {

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The report of a run on the 1920x1080 test screen, after the capture line.
void checkReport(const std::vector<std::string>& l) {
  ASSERT_GE(l.size(), 4u);
  EXPECT_EQ(l[0], "Monitor 1: 1920x1080 (of 1)");
  std::size_t i = 1;
  if (l[i].rfind("GPU capture: not used (", 0) == 0) {
    EXPECT_EQ(l[i].back(), ')');
    ++i;
    EXPECT_EQ(l[i], "Capture: standard screen copy");
  } else {
    EXPECT_EQ(l[i], "Capture: X11 shared memory (damage)");
  }
  ++i;
  ASSERT_LT(i, l.size());
  EXPECT_EQ(l[i], "Encoder: OpenH264 (software)");
  ++i;
  ASSERT_LT(i, l.size());
  if (l[i] == "No changed frames during the test (screen was still).") return;
  ASSERT_EQ(l.size(), i + 3);
  EXPECT_TRUE(
      std::regex_match(l[i], std::regex(R"(Frames encoded: \d+ in \d+\.\ds \(\d+ idle polls\))")))
      << l[i];
  EXPECT_TRUE(
      std::regex_match(l[i + 1], std::regex(R"(Average capture: \d+\.\d ms   encode: \d+\.\d ms)")))
      << l[i + 1];
  EXPECT_TRUE(
      std::regex_match(l[i + 2], std::regex(R"(Max throughput: ~\d+ fps   Bitrate: \d+\.\d Mbps)")))
      << l[i + 2];
}

TEST(SelfTestX, ReportOnXvfb) {
  ORVANE_REQUIRE_X();
  std::ostringstream out;
  auto st = video::SelfTest(out, std::chrono::milliseconds(400), 60);
  ASSERT_TRUE(st.ok()) << st.error().text() << "\n" << out.str();
  std::printf("%s", out.str().c_str());
  checkReport(lines(out.str()));
}

#ifdef ORVANE_SUPPORT_BIN
TEST(SelfTestX, ProgramPrintsTheReport) {
  ORVANE_REQUIRE_X();
  // The program measures for its fixed 10 s.
  std::string cmd = std::string(ORVANE_SUPPORT_BIN) + " -selftest -fps 30 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  int rc = pclose(p);
  EXPECT_EQ(rc, 0) << out;
  std::printf("%s", out.c_str());
  checkReport(lines(out));
}
#endif

}  // namespace
