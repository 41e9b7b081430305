#include "app/brand.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

TEST(Brand, SlugSources) {
  auto root = fs::temp_directory_path() / ("orvane-brand-" + std::to_string(::getpid()));
  fs::create_directories(root / "bin");
  fs::create_directories(root / "Resources");
  std::string exe = (root / "bin" / "support.exe").string();

  EXPECT_EQ(app::brandSlugFor("from-env", (root / "bin" / "x.b-acme.exe").string()), "from-env");
  EXPECT_EQ(app::brandSlugFor(nullptr, "/a/support.b-acme-corp.exe"), "acme-corp");
  EXPECT_EQ(app::brandSlugFor("", "/a/SUPPORT.B-ACME.EXE"), "acme");
  EXPECT_EQ(app::brandSlugFor(nullptr, "/a/x.b-acme-.exe"), "acme");
  EXPECT_EQ(app::brandSlugFor(nullptr, exe), "");  // no brand.txt yet

  { std::ofstream(root / "Resources" / "brand.txt") << "  acme-from-file \n"; }
  EXPECT_EQ(app::brandSlugFor(nullptr, exe), "acme-from-file");
  // Two characters do not match the name pattern: brand.txt is next.
  EXPECT_EQ(app::brandSlugFor(nullptr, (root / "bin" / "s.b-ab.exe").string()), "acme-from-file");
  { std::ofstream(root / "Resources" / "brand.txt") << " \n\t "; }
  EXPECT_EQ(app::brandSlugFor(nullptr, exe), "");
  EXPECT_EQ(app::brandSlugFor(nullptr, ""), "");
  fs::remove_all(root);
}

TEST(Brand, URL) {
  EXPECT_EQ(app::brandURL("http://s:1/", "acme"), "http://s:1/api/b/acme");
  EXPECT_EQ(app::brandURL("http://s:1//", "acme"), "http://s:1/api/b/acme");
  EXPECT_EQ(app::brandURL("http://s", "a/b c"), "http://s/api/b/a%2Fb%20c");
}

TEST(Brand, Decode) {
  struct Case {
    const char* body;
    const char* name;
    const char* message;
  } cases[] = {
      {R"({"name":"Acme","message":"Hi","x":1})", "Acme", "Hi"},
      {R"({"name":5,"message":"Hi"})", "", "Hi"},
      {R"({"name":"Acme","message":["no"]})", "Acme", ""},
      {"not json", "", ""},
      {"[]", "", ""},
  };
  for (const auto& c : cases) {
    auto b = app::decodeBrand(c.body);
    EXPECT_EQ(b.Name, c.name) << c.body;
    EXPECT_EQ(b.Message, c.message) << c.body;
  }
}

TEST(Brand, ConsentWarning) {
  EXPECT_EQ(app::brandedName("Acme", "Bob from ACME Ltd"), "Bob from ACME Ltd");
  EXPECT_EQ(
      app::brandedName("Acme", "Mallory"),
      "Mallory\n\nWARNING: this request is NOT from Acme, the business that gave you this app");
  // The brand's name comes from the server too: it cannot lay out lines in the warning.
  EXPECT_EQ(app::brandedName("Ac\nme\x1b[8m", "Mallory"),
            "Mallory\n\nWARNING: this request is NOT from Ac\xEF\xBF\xBDme\xEF\xBF\xBD[8m, the "
            "business that gave you this app");
  std::string seen;
  auto consent = app::brandedConsent("Acme", [&](const std::string& n, const std::string& e) {
    seen = n + "|" + e;
    return true;
  });
  EXPECT_TRUE(consent("Eve", "eve@x"));
  EXPECT_EQ(
      seen,
      "Eve\n\nWARNING: this request is NOT from Acme, the business that gave you this app|eve@x");
}

}  // namespace
