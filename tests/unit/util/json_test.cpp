#include "util/json.h"

#include <gtest/gtest.h>

namespace {

struct Rec {
  std::string s;
  bool b = false;
  int i = 0;
  std::uint32_t u = 0;
  double d = 0;
  std::vector<std::string> list;
};

std::optional<Rec> decode(std::string_view text) {
  auto j = util::parseJson(text);
  if (!j) return std::nullopt;
  Rec r;
  util::Decoder d(*j);
  d.str("s", r.s).boolean("b", r.b).integer("i", r.i).integer("u", r.u).number("d", r.d).strings(
      "list", r.list);
  if (!d.ok()) return std::nullopt;
  return r;
}

TEST(Json, StrictDecodingRules) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"s":"x","b":true,"i":-3,"u":7,"d":0.5,"list":["a"]})", true},
      {R"({"other":{"deep":[1,2]},"s":"x"})", true},  // unknown keys ignored
      {R"({})", true},
      {R"(null)", true},
      {R"({"s":null,"i":null})", true},  // null leaves the zero value
      {R"({"s":1})", false},
      {R"({"b":"true"})", false},
      {R"({"i":1.5})", false},         // fraction in an integer field
      {R"({"i":1.0})", false},         // written as a fraction
      {R"({"i":3000000000})", false},  // out of range for int
      {R"({"u":-1})", false},
      {R"({"u":4294967296})", false},
      {R"({"list":"a"})", false},
      {R"({"list":["a",2]})", false},
      {R"([1,2])", false},
      {R"("text")", false},
      {R"({"s":"x")", false},  // not JSON
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.text).has_value(), c.ok) << c.text;
  auto r = decode(R"({"i":-3,"u":4294967295})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->i, -3);
  EXPECT_EQ(r->u, 4294967295u);
}

TEST(Json, LossyReadingOfPeerText) {
  const std::pair<std::string, std::string> cases[] = {
      {"\"a\xFF\xFE"
       "b\"",
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b"},
      {R"("x\ud800y")", "x\xEF\xBF\xBDy"},
      {R"("\udc00")", "\xEF\xBF\xBD"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},  // a pair stays one character
      {R"("\ud83d\u0041")",
       "\xEF\xBF\xBD"
       "A"},                        // a high half followed by no low half
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, then text
      {R"("tab\tq\"")", "tab\tq\""},
  };
  for (const auto& [in, want] : cases) {
    auto j = util::parseJsonLossy(in);
    ASSERT_TRUE(j) << in;
    EXPECT_EQ(j->get<std::string>(), want) << in;
  }
  EXPECT_FALSE(util::parseJsonLossy("{"));
  EXPECT_FALSE(util::parseJson("\"\xFF\""));  // the strict reading stays strict
}

TEST(Json, WritesSortedKeysAndRepairsText) {
  util::Json j{{"type", "x"}, {"b", 1}, {"a", std::string("\xff")}};
  EXPECT_EQ(util::dumpJson(j), "{\"a\":\"\xEF\xBF\xBD\",\"b\":1,\"type\":\"x\"}");
}

// A name with unpaired surrogates leaves as \uXXXX escapes and comes back as the same WTF-8;
// ordinary strings beside it keep the U+FFFD rule.
TEST(Json, Wtf8NamesTravelAsEscapesAndComeBack) {
  const std::string hi =
      "a\xED\xA0\x80"
      "b";                                              // a, U+D800, b
  const std::string lo = "\xED\xBF\xBF\\\"\t\xC3\xA9";  // U+DFFF, a backslash, a quote, a tab, é
  util::Json j{{"path", util::wtf8String(hi)},
               {"list", {util::wtf8String(lo), util::wtf8String("plain")}},
               {"msg", hi}};
  EXPECT_EQ(util::dumpJson(j),
            R"({"list":["\udfff\\\"\té","plain"],"msg":"a���b","path":"a\ud800b"})");
  EXPECT_TRUE(util::wtf8String("plain").is_string());
  EXPECT_EQ(util::dumpJson(util::wtf8String("x\xFF\xED\xA0\x80")), R"("x�\ud800")");

  const std::string names[] = {hi, lo, "\xED\xB8\x80\xED\xA0\xBD", "\xF0\x9F\x98\x80", "C:\\x", ""};
  for (const auto& n : names) {
    std::string text = util::dumpJson({{"path", util::wtf8String(n)}, {"n", 1}});
    auto m = util::wtf8Members(text);
    EXPECT_EQ(m["path"], n) << text;
    EXPECT_TRUE(util::parseJsonLossy(text)) << text;  // still JSON to every reader
  }

  const std::pair<std::string, std::map<std::string, std::string>> cases[] = {
      {R"( { "path" : "x\ud800y", "to":"\udc00", "n":-1.5e3, "o":{"path":"\ud801","a":[1,{"b":"]"}]},
           "t":true, "z":null } )",
       {{"path", "x\xED\xA0\x80y"}, {"to", "\xED\xB0\x80"}}},
      {R"({"path":"\ud83d\ude00\ud83d\u0041"})",
       {{"path",
         "\xF0\x9F\x98\x80\xED\xA0\xBD"
         "A"}}},
      {R"({"path":"\\ud800\/\n"})", {{"path", "\\ud800/\n"}}},  // an escaped backslash, then text
      {R"({"p\u0061th":"1","path":"2"})", {{"path", "2"}}},     // the last of a repeated key
      {"{\"path\":\"\xED\xA0\x80\xFF\"}",
       {{"path", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}},  // raw bytes
      {R"(["path","x"])", {}},
      {R"({"path":"x")", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(util::wtf8Members(text), want) << text;
}

}  // namespace
