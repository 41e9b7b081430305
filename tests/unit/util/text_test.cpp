#include "util/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Text, QuoteLikeGo) {
  EXPECT_EQ(util::quote("abc"), "\"abc\"");
  EXPECT_EQ(util::quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(util::quote("\n\t\r\x01\x7f"), "\"\\n\\t\\r\\x01\\x7f\"");
  EXPECT_EQ(util::quote("h\xc3\xa9llo \xe2\x82\xac"), "\"h\xc3\xa9llo \xe2\x82\xac\"");
  EXPECT_EQ(util::quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(util::quote("\xe2\x80\xa8"), "\"\\u2028\"");
  EXPECT_EQ(util::quote(""), "\"\"");
}

TEST(Text, Utf8Repair) {
  EXPECT_EQ(util::validUTF8("a\xff\xfe"
                            "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(util::validUTF8PerByte("a\xff\xfe"
                                   "b"),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(util::validUTF8("\xed\xa0\x80"), "\xEF\xBF\xBD");  // encoded surrogate
  EXPECT_EQ(util::validUTF8("\xe2\x82"), "\xEF\xBF\xBD");      // truncated
  EXPECT_TRUE(util::isValidUTF8("h\xc3\xa9"));
  EXPECT_FALSE(util::isValidUTF8("\xc0\x80"));  // overlong
  EXPECT_EQ(util::runeCount("ORVANE  \xc2\xb7  SUPPORT"), 18u);
}

TEST(Text, VisibleTextLeavesNothingThatActsOnTheScreen) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, text, lines;
  } cases[] = {
      {"Ann M\xC3\xBCller \xE6\x9D\x8E", "Ann M\xC3\xBCller \xE6\x9D\x8E",
       "Ann M\xC3\xBCller \xE6\x9D\x8E"},
      {"Ann\x1b[8m hidden", "Ann" + R + "[8m hidden", "Ann" + R + "[8m hidden"},
      {"x\x1b[2K\r", "x" + R + "[2K" + R, "x" + R + "[2K" + R},
      {"a\nb\tc", "a" + R + "b" + R + "c", "a\nb" + R + "c"},
      {std::string("n\0ul\x7f", 5), "n" + R + "ul" + R, "n" + R + "ul" + R},
      {"c1\xC2\x9B"
       "31m",
       "c1" + R + "31m", "c1" + R + "31m"},  // CSI as U+009B
      {"raw\x9B"
       "31m",
       "raw" + R + "31m", "raw" + R + "31m"},  // a lone byte 0x9B
      {"abc\xE2\x80\xAE"
       "gpj.exe",
       "abc" + R + "gpj.exe", "abc" + R + "gpj.exe"},           // RLO
      {"\xE2\x81\xA6x\xE2\x81\xA9", R + "x" + R, R + "x" + R},  // isolates
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::visibleText(c.in), c.text) << util::quote(c.in);
    EXPECT_EQ(util::visibleLines(c.in), c.lines) << util::quote(c.in);
  }
}

TEST(Text, Utf16RoundTrip) {
  std::string emoji = "a\xF0\x9F\x98\x80";
  auto u = util::toUTF16(emoji);
  ASSERT_EQ(u.size(), 3u);
  EXPECT_EQ(u[1], 0xD83D);
  EXPECT_EQ(u[2], 0xDE00);
  EXPECT_EQ(util::fromUTF16(u), emoji);
  EXPECT_EQ(util::fromUTF16(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

// Windows names may hold unpaired surrogates: WTF-8 carries them through a string and back,
// while the ordinary conversions keep turning them (and every invalid byte) into U+FFFD.
TEST(Text, Wtf8KeepsUnpairedSurrogates) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::u16string utf16;
    std::string wtf8, shown;
  } cases[] = {
      {u"plain", "plain", "plain"},
      {{u'a', char16_t(0xD800), u'b'},
       "a\xED\xA0\x80"
       "b",
       "a" + R + "b"},                          // lone high
      {{char16_t(0xDFFF)}, "\xED\xBF\xBF", R},  // lone low
      {{char16_t(0xDBFF)}, "\xED\xAF\xBF", R},  // high at the end
      {{char16_t(0xD83D), char16_t(0xDE00)}, "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // pair
      {{char16_t(0xDE00), char16_t(0xD83D)}, "\xED\xB8\x80\xED\xA0\xBD", R + R},       // reversed
      {{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00), u'\u00E9'},  // lone, then a pair
       "\xED\xA0\xBD\xF0\x9F\x98\x80\xC3\xA9",
       R + "\xF0\x9F\x98\x80\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::utf16ToWTF8(c.utf16), c.wtf8) << util::quote(c.wtf8);
    EXPECT_EQ(util::wtf8ToUTF16(c.wtf8), c.utf16) << util::quote(c.wtf8);
    EXPECT_EQ(util::wtf8Shown(c.wtf8), c.shown) << util::quote(c.wtf8);
    EXPECT_EQ(util::hasSurrogateForm(c.wtf8), c.shown != c.wtf8) << util::quote(c.wtf8);
    // The ordinary ways stay lossy: no surrogate ever comes out of them.
    EXPECT_EQ(util::fromUTF16(c.utf16), c.shown) << util::quote(c.wtf8);
    EXPECT_TRUE(util::isValidUTF8(util::validUTF8PerByte(c.wtf8)));
  }
  EXPECT_EQ(util::toUTF16("\xED\xA0\x80"), std::u16string(3, char16_t(0xFFFD)));
  // Bytes that are no character at all stay U+FFFD on the WTF-8 way too.
  EXPECT_EQ(util::wtf8ToUTF16("\xFF\xED\xA0\xED\x9F\xBF"),
            (std::u16string{0xFFFD, 0xFFFD, 0xFFFD, 0xD7FF}));
  EXPECT_EQ(util::wtf8Shown("\xFFx\xC0\x80"), R + "x" + R + R);
  EXPECT_FALSE(util::hasSurrogateForm("\xED\x9F\xBF\xED\xA0"));
}

TEST(Text, Base64) {
  for (std::string s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar",
                                                std::string("\0\xff", 2)}) {
    auto d = util::base64Decode(util::base64Encode(s));
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, s);
  }
  EXPECT_EQ(util::base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_FALSE(util::base64Decode("Zm9"));
  EXPECT_FALSE(util::base64Decode("Zm9v!A=="));
  EXPECT_FALSE(util::base64Decode("Zg=a"));
}

TEST(Text, TrimAndCase) {
  EXPECT_EQ(util::trimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(util::trimSpace(" \t "), "");
  EXPECT_EQ(util::toUpper("acme \xc3\xa9"), "ACME \xc3\x89");
  // ą → Ą (odd small letter), ł → Ł (even small letter), ж → Ж.
  EXPECT_EQ(util::toUpper("\xc4\x85\xc5\x82\xd0\xb6"), "\xc4\x84\xc5\x81\xd0\x96");
  EXPECT_EQ(util::toLowerASCII("SUPPORT.B-ACME.EXE"), "support.b-acme.exe");
}

}  // namespace
