#include "app/options.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

app::Options make(const std::string& server = "https://default") {
  app::Options o("orvane-support");
  o.addString("server", server, "Orvane server URL");
  o.addBool("v", "verbose logging");
  o.addBool("selftest", "test screen capture and video encoding speed, then exit");
  o.addInt("fps", 60, "target frame rate for -selftest");
  return o;
}

TEST(Options, Forms) {
  auto o = make();
  ASSERT_EQ(o.parse({"--server=http://a", "-v", "-selftest=false", "-fps", "30", "rest", "-x"}),
            app::Options::Outcome::Ok);
  EXPECT_EQ(o.str("server"), "http://a");
  EXPECT_TRUE(o.flag("v"));
  EXPECT_FALSE(o.flag("selftest"));
  EXPECT_EQ(o.integer("fps"), 30);

  auto d = make();
  ASSERT_EQ(d.parse({"-server", "http://b", "--fps=5"}), app::Options::Outcome::Ok);
  EXPECT_EQ(d.str("server"), "http://b");
  EXPECT_EQ(d.integer("fps"), 5);
  EXPECT_FALSE(d.flag("v"));
}

TEST(Options, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    app::Options::Outcome want;
  } cases[] = {
      {{"-nope"}, app::Options::Outcome::Error}, {{"-fps", "abc"}, app::Options::Outcome::Error},
      {{"-fps"}, app::Options::Outcome::Error},  {{"-v=maybe"}, app::Options::Outcome::Error},
      {{"-h"}, app::Options::Outcome::Help},     {{"--help"}, app::Options::Outcome::Help},
  };
  for (const auto& c : cases) {
    auto o = make();
    EXPECT_EQ(o.parse(c.args), c.want) << c.args[0];
  }
  auto o = make();
  std::string u = o.usage();
  EXPECT_NE(u.find("-server string\n    \tOrvane server URL (default \"https://default\")"),
            std::string::npos)
      << u;
  EXPECT_NE(u.find("-fps int\n    \ttarget frame rate for -selftest (default 60)"),
            std::string::npos);
  EXPECT_NE(u.find("-v\tverbose logging"), std::string::npos);
}

TEST(Options, EnvOrTrims) {
  setenv("ORVANE_TEST_SERVER", "  \t ", 1);
  EXPECT_EQ(app::envOr("ORVANE_TEST_SERVER", "dflt"), "dflt");
  setenv("ORVANE_TEST_SERVER", "  http://x  ", 1);
  EXPECT_EQ(app::envOr("ORVANE_TEST_SERVER", "dflt"), "http://x");
  unsetenv("ORVANE_TEST_SERVER");
  EXPECT_EQ(app::envOr("ORVANE_TEST_SERVER", "dflt"), "dflt");
}

}  // namespace
