#include "app/console.h"

#include <gtest/gtest.h>

namespace {

const std::string kRule = [] {
  std::string r;
  for (int i = 0; i < 47; i++) r += "\xE2\x94\x80";
  return r;
}();

std::string frame(const std::string& paddedTitle) {
  return "\n  \xE2\x94\x8C" + kRule + "\xE2\x94\x90\n  \xE2\x94\x82" + paddedTitle +
         "\xE2\x94\x82\n  \xE2\x94\x94" + kRule + "\xE2\x94\x98\n";
}

TEST(Console, UnbrandedBanner) {
  std::string title = std::string(14, ' ') + "ORVANE  \xC2\xB7  SUPPORT" + std::string(15, ' ');
  EXPECT_EQ(app::ConsoleUI::bannerText({}), frame(title) + "\n  Connecting\xE2\x80\xA6\n");
  EXPECT_EQ(app::ConsoleUI::windowTitle({}), "Orvane Support");
}

TEST(Console, BrandedBannerWithTwoLineMessage) {
  app::BrandInfo b{"Acme", "Call us\nany time"};
  std::string title = std::string(15, ' ') + "ACME  \xC2\xB7  SUPPORT" + std::string(16, ' ');
  EXPECT_EQ(app::ConsoleUI::bannerText(b), frame(title) + "\n  Call us\n  any time\n" +
                                               "\n  Remote support powered by Orvane.\n" +
                                               "\n  Connecting\xE2\x80\xA6\n");
  EXPECT_EQ(app::ConsoleUI::windowTitle(b), "Acme Support");
}

TEST(Console, LongBrandNameIsNotPadded) {
  app::BrandInfo b{std::string(47, 'x'), ""};
  std::string text = app::ConsoleUI::bannerText(b);
  EXPECT_NE(text.find("\xE2\x94\x82" + std::string(47, 'X') + "  \xC2\xB7  SUPPORT\xE2\x94\x82"),
            std::string::npos);
}

TEST(Console, CodeBlockAndStatus) {
  EXPECT_EQ(
      app::ConsoleUI::codeBlock("ABC123"),
      "\n  Read this code to your technician:\n\n        \xE2\x96\xB6  ABC 123  \xE2\x97\x80\n\n"
      "  You'll be asked to approve before anyone can see your screen.\n"
      "  Close this window at any time to end support.\n\n");
  // A code shorter than three bytes must not break the block.
  EXPECT_NE(app::ConsoleUI::codeBlock("AB").find("\xE2\x96\xB6  AB   \xE2\x97\x80"),
            std::string::npos);
  EXPECT_EQ(app::ConsoleUI::statusLine("Waiting for your technician"),
            "  \xE2\x80\xA2 Waiting for your technician\n");
}

// Everything printed here may come from the server (brand texts, codes, requester names in the
// status lines): terminal controls in it show as U+FFFD instead of acting.
TEST(Console, ServerTextsCannotDriveTheTerminal) {
  const std::string R = "\xEF\xBF\xBD";
  EXPECT_EQ(app::ConsoleUI::statusLine("Connected: Eve\x1b[8m is viewing\x1b[2K\rthis"),
            "  \xE2\x80\xA2 Connected: Eve" + R + "[8m is viewing" + R + "[2K" + R + "this\n");
  EXPECT_NE(app::ConsoleUI::codeBlock("12\x1b[2J").find("\xE2\x96\xB6  12" + R + " [2J  "),
            std::string::npos);
  app::BrandInfo b{"Ac\x1b]0;x\x07me", "Line one\x1b[1A\nline two\r"};
  std::string text = app::ConsoleUI::bannerText(b);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_NE(text.find("AC" + R + "]0;X" + R + "ME  \xC2\xB7  SUPPORT"), std::string::npos);
  EXPECT_NE(text.find("\n  Line one" + R + "[1A\n  line two" + R + "\n"), std::string::npos);
  EXPECT_EQ(app::ConsoleUI::windowTitle(b), "Ac" + R + "]0;x" + R + "me Support");
}

}  // namespace
