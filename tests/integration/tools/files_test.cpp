// Pushed files on the "file" channel, written into a downloads folder the test points at.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "fake_channel.h"
#include "session/files.h"

namespace fs = std::filesystem;
using util::Json;

namespace {

TEST(CleanName, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "file"},
      {"...", "file"},
      {" . ", "file"},
      {"a<b>.txt", "a_b_.txt"},
      {"a\tb\nc:d|e?f*g\"h/i\\j", "a_b_c_d_e_f_g_h_i_j"},
      {" report.pdf. ", "report.pdf"},
      {"caf\xC3\xA9\xFF.txt", "caf\xC3\xA9\xEF\xBF\xBD.txt"},
      {"CON", "_CON"},
      {"nul.txt", "_nul.txt"},
      {"Com1.tar.gz", "_Com1.tar.gz"},
      {"lpt9", "_lpt9"},
      {"COM0", "_COM0"},
      {"CONOUT$", "_CONOUT$"},
      {"conin$.txt", "_conin$.txt"},
      {"lpt\xC2\xB2.log", "_lpt\xC2\xB2.log"},
      {"NUL.. ", "_NUL"},
      // Bidirectional controls would show "gpj.exe" as "exe.jpg".
      {"photo\xE2\x80\xAEgpj.exe", "photo_gpj.exe"},
      {"a\xE2\x81\xA6"
       "b\xE2\x80\x8F",
       "a_b_"},
      {"CONSOLE.txt", "CONSOLE.txt"},
      {"aux .log", "_aux .log"},
      {"x.con", "x.con"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(session::cleanName(in), want) << in;
  EXPECT_EQ(session::cleanName(std::string(200, 'n')), std::string(120, 'n'));
  // Windows drops a trailing dot or space: a cut that ends in one is trimmed, so that the
  // reported name is the one on disk.
  EXPECT_EQ(session::cleanName(std::string(118, 'n') + ". x"), std::string(118, 'n'));
  EXPECT_EQ(session::cleanName(std::string(119, 'n') + " .x"), std::string(119, 'n'));
  // The cut may split a multi-byte character.
  std::string wide;
  for (int i = 0; i < 70; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(session::cleanName(wide).size(), 120u);
}

TEST(Downloads, FromEnvironmentAndUserDirs) {
  char tmpl[] = "/tmp/orvane-dl-XXXXXX";
  std::string d = ::mkdtemp(tmpl);
  std::string dirs = d + "/user-dirs.dirs";
  std::ofstream(dirs)
      << "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desk\"\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
  EXPECT_EQ(session::posixDownloads("/home/u", "", dirs), "/home/u/Fetched");
  EXPECT_EQ(session::posixDownloads("/home/u", "/srv/in", dirs), "/srv/in");
  EXPECT_EQ(session::posixDownloads("/home/u", "", d + "/missing"), "/home/u/Downloads");
  fs::remove_all(d);
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-files-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::setenv("XDG_DOWNLOAD_DIR", root_.c_str(), 1);
    ::setenv("HOME", root_.c_str(), 1);
    dir_ = root_ + "/Orvane";
    session::handleFiles(ch, &closed);
  }
  void TearDown() override {
    ch->closeNow();
    fs::remove_all(root_);
  }
  std::string file(const std::string& n) const { return dir_ + "/" + n; }
  Json push(const std::string& name, const std::string& data, std::int64_t size = -1) {
    std::size_t from = ch->count();
    ch->send({{"name", name}, {"size", size < 0 ? std::int64_t(data.size()) : size}});
    if (!data.empty()) ch->binary(data);
    ch->send({{"done", true}});
    auto s = ch->sent();
    return s.size() > from ? *util::parseJson(s.back()) : Json();
  }

  std::string root_, dir_;
  util::Event closed;
  std::shared_ptr<FakeChannel> ch = std::make_shared<FakeChannel>("file");
};

TEST_F(Files, SavesWithoutOverwriting) {
  EXPECT_EQ(push("report.pdf", "one"),
            (Json{{"bytes", 3}, {"ok", true}, {"saved", file("report.pdf")}}));
  EXPECT_EQ(push("report.pdf", "two")["saved"], file("report (2).pdf"));
  EXPECT_EQ(push("report.pdf", "three")["saved"], file("report (3).pdf"));
  EXPECT_EQ(push("archive.tar.gz", "a")["saved"], file("archive.tar.gz"));
  EXPECT_EQ(push("archive.tar.gz", "b")["saved"], file("archive.tar (2).gz"));
  EXPECT_EQ(push("README", "r")["saved"], file("README"));
  EXPECT_EQ(push("README", "r")["saved"], file("README (2)"));
  std::ifstream f(file("report.pdf"));
  std::string s;
  f >> s;
  EXPECT_EQ(s, "one");
}

TEST_F(Files, ShortFileEmptyHeaderAndStrayMessages) {
  ch->binary("before any header");
  ch->send({{"done", true}});
  EXPECT_TRUE(ch->sent().empty());

  EXPECT_EQ(push("short.bin", "0123456789", 12),
            (Json{{"bytes", 10}, {"ok", false}, {"saved", file("short.bin")}}));
  EXPECT_EQ(fs::file_size(file("short.bin")), 10u);

  ch->text("{}");
  ch->send({{"done", true}});
  EXPECT_EQ(*util::parseJson(ch->sent().back()),
            (Json{{"bytes", 0}, {"ok", true}, {"saved", file("file")}}));
  ch->text("not json");
  EXPECT_EQ(ch->sent().size(), 2u);
}

// Every header is answered: one that cannot be decoded gets an error, so that the viewer does
// not send the file into nothing; names read lossily; an end marker ends the file whatever its
// other keys hold.
TEST_F(Files, MalformedHeadersAreAnsweredAndNamesReadLossily) {
  const Json malformed = {
      {"error", "malformed file header: a value has the wrong type or is out of range"}};
  for (const char* bad : {R"({"name":5})", R"({"name":"a","size":18446744073709551616})",
                          R"({"name":"a","size":1.5})"}) {
    std::size_t from = ch->count();
    ch->text(bad);
    ASSERT_EQ(ch->sent().size(), from + 1) << bad;
    EXPECT_EQ(*util::parseJson(ch->sent().back()), malformed) << bad;
  }
  ch->text("{\"name\":\"bad\xFF.txt\",\"size\":1}");
  ch->binary("x");
  ch->text(R"({"done":true,"size":18446744073709551616})");
  EXPECT_EQ(*util::parseJson(ch->sent().back()),
            (Json{{"bytes", 1}, {"ok", true}, {"saved", file("bad\xEF\xBF\xBD.txt")}}));
  ch->text(R"({"name":"s\udc00.txt","size":0})");
  ch->text(R"({"done":true})");
  EXPECT_EQ((*util::parseJson(ch->sent().back()))["saved"], file("s\xEF\xBF\xBD.txt"));
}

TEST_F(Files, SecondHeaderClosesFirstSilentlyAndCloseKeepsPartialFile) {
  ch->send({{"name", "first.txt"}, {"size", 100}});
  ch->binary("abc");
  ch->send({{"name", "second.txt"}, {"size", 2}});
  ch->binary("xy");
  ch->send({{"done", true}});
  ASSERT_EQ(ch->sent().size(), 1u);
  EXPECT_EQ(*util::parseJson(ch->sent()[0]),
            (Json{{"bytes", 2}, {"ok", true}, {"saved", file("second.txt")}}));
  EXPECT_EQ(fs::file_size(file("first.txt")), 3u);

  ch->send({{"name", "cut.txt"}, {"size", 9}});
  ch->binary("1234");
  ch->closeNow();
  EXPECT_EQ(fs::file_size(file("cut.txt")), 4u);
  EXPECT_EQ(ch->sent().size(), 1u);
}

TEST_F(Files, FolderThatCannotBeCreatedIsReported) {
  std::ofstream(root_ + "/blocker") << "x";
  ::setenv("XDG_DOWNLOAD_DIR", (root_ + "/blocker").c_str(), 1);
  ch->send({{"name", "a.txt"}, {"size", 1}});
  ASSERT_EQ(ch->sent().size(), 1u);
  EXPECT_EQ(*util::parseJson(ch->sent()[0]), (Json{{"error", "Not a directory"}}));
  ch->binary("x");  // dropped: no file open
  ch->send({{"done", true}});
  EXPECT_EQ(ch->sent().size(), 1u);
}

TEST_F(Files, UnicodeNameAndALinkUnderTheNameIsProbedPast) {
  const std::string name = "caf\xC3\xA9-\xE6\x97\xA5\xE6\x9C\xAC.txt";
  EXPECT_EQ(push(name, "x")["saved"], file(name));
  EXPECT_TRUE(fs::exists(file(name)));
  std::ofstream(root_ + "/victim") << "precious";
  ASSERT_EQ(::symlink((root_ + "/victim").c_str(), file("r.txt").c_str()), 0);
  EXPECT_EQ(push("r.txt", "new")["saved"], file("r (2).txt"));
  std::ifstream f(root_ + "/victim");
  std::string s;
  f >> s;
  EXPECT_EQ(s, "precious");
}

// Anyone who can write the Downloads folder can plant "Orvane" as a link to somewhere else: it
// is refused, never followed, whoever the agent runs as.
TEST_F(Files, AnOrvaneFolderThatIsALinkIsRefused) {
  fs::create_directory(root_ + "/elsewhere");
  ASSERT_EQ(::symlink((root_ + "/elsewhere").c_str(), dir_.c_str()), 0);
  ch->send({{"name", "a.txt"}, {"size", 1}});
  ASSERT_EQ(ch->sent().size(), 1u);
  EXPECT_EQ(*util::parseJson(ch->sent()[0]),
            (Json{{"error",
                   "the folder " + dir_ + " is a link: pushed files are not written through it"}}));
  EXPECT_TRUE(fs::is_empty(root_ + "/elsewhere"));
}

// The folder as the system would report it, and what was created in it (by name, relative to
// the open folder: never by a path that could lead elsewhere).
struct ScriptedFolders {
  platform::OpenedFolder facts;
  std::vector<std::string> created;
  std::set<std::string> present;  // names already in the folder

  struct Handle : platform::FolderHandle {
    ScriptedFolders* s;
    explicit Handle(ScriptedFolders* o) : s(o) {}
    util::Result<std::FILE*> createNew(const std::string& name, bool* exists) override {
      *exists = s->present.count(name) > 0;
      if (*exists) return util::fail("The file exists.");
      s->created.push_back(name);
      return std::tmpfile();
    }
  };
  session::folderOpener opener() {
    return [this](const std::string&) -> util::Result<platform::OpenedFolder> {
      platform::OpenedFolder f;
      f.link = facts.link;
      f.systemOwned = facts.systemOwned;
      if (!f.link) f.handle = std::make_unique<Handle>(this);
      return f;
    };
  }
};

// LocalSystem writes into the public Downloads folder, where any local user may create
// "Orvane" first or replace it with a junction (Windows; the junction itself is shown by the
// scripted folder, which Wine cannot make).
TEST(PushedAsSystem, OnlyIntoAFolderOfTheSystemsNeverThroughAJunction) {
  char tmpl[] = "/tmp/orvane-pub-XXXXXX";
  std::string pub = ::mkdtemp(tmpl);
  const std::string dir = pub + "/Orvane";
  auto system = [&] { return session::pushTarget{dir, {}, true}; };
  struct refusal {
    bool link, systemOwned;
    std::string want;
  };
  const refusal refused[] = {
      {true, true, "the folder " + dir + " is a link: pushed files are not written through it"},
      {false, false,
       "the folder " + dir +
           " belongs to neither the system nor the administrators: pushed files are not written "
           "there"},
  };
  for (const auto& [link, systemOwned, want] : refused) {
    ScriptedFolders s;
    s.facts.link = link;
    s.facts.systemOwned = systemOwned;
    auto r = session::createPushed(system, "a.txt", s.opener());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), want);
    EXPECT_TRUE(s.created.empty());
  }
  ScriptedFolders ok;
  ok.facts.systemOwned = true;
  ok.present = {"a.txt"};  // planted between the probe and the create: the next name is taken
  auto r = session::createPushed(system, "a.txt", ok.opener());
  ASSERT_TRUE(r) << r.error().text();
  std::fclose(r->first);
  EXPECT_EQ(ok.created, std::vector<std::string>{"a (2).txt"});
  EXPECT_EQ(r->second, dir + "/a (2).txt");
  // Not as the system: the owner is not asked about.
  ScriptedFolders user;
  auto u = session::createPushed(
      [&] {
        return session::pushTarget{dir, {}, false};
      },
      "b.txt", user.opener());
  ASSERT_TRUE(u) << u.error().text();
  std::fclose(u->first);
  fs::remove_all(pub);
}

// As root, pushed files are made with the console user's rights and belong to that user:
// folders and files in the user's home end up the user's, and a folder planted as a link to
// a place the user may not write is refused, not followed with root's rights.
TEST(PushedAsUser, UsersOwnershipAndNoRootRightsThroughALink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr std::int64_t kUid = 54321, kGid = 54322;  // no account needed for file ids
  char tmpl[] = "/tmp/orvane-asuser-XXXXXX";
  std::string root = ::mkdtemp(tmpl);
  ::chmod(root.c_str(), 0755);
  auto ownedHome = [&](const std::string& name) {
    std::string h = root + "/" + name;
    fs::create_directory(h);
    EXPECT_EQ(::chown(h.c_str(), kUid, kGid), 0);
    return h;
  };
  auto as = [](const std::string& dir) {
    return [dir] { return session::pushTarget{dir, platform::FileUser{kUid, kGid, {}}}; };
  };
  auto owner = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return std::make_pair(std::int64_t(st.st_uid), std::int64_t(st.st_gid));
  };
  const auto user = std::make_pair(kUid, kGid);

  std::string home = ownedHome("home");
  auto made = session::createPushed(as(home + "/Downloads/Orvane"), "a.txt");
  ASSERT_TRUE(made) << made.error().text();
  std::fclose(made->first);
  EXPECT_EQ(made->second, home + "/Downloads/Orvane/a.txt");
  EXPECT_EQ(owner(home + "/Downloads"), user);
  EXPECT_EQ(owner(home + "/Downloads/Orvane"), user);
  EXPECT_EQ(owner(made->second), user);

  // Orvane planted as a link to a folder only root may write.
  std::string rootOnly = root + "/root-only";
  fs::create_directory(rootOnly);
  std::string home2 = ownedHome("home2");
  fs::create_directory(home2 + "/Downloads");
  ASSERT_EQ(::symlink(rootOnly.c_str(), (home2 + "/Downloads/Orvane").c_str()), 0);
  auto refused = session::createPushed(as(home2 + "/Downloads/Orvane"), "b.txt");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "the folder " + home2 +
                                        "/Downloads/Orvane is a link: pushed files are not "
                                        "written through it");
  EXPECT_TRUE(fs::is_empty(rootOnly));

  // The thread is root again afterwards.
  auto mine = platform::createNewFile(rootOnly + "/c.txt");
  ASSERT_TRUE(mine) << mine.error().text();
  std::fclose(*mine);
  EXPECT_EQ(owner(rootOnly + "/c.txt"), std::make_pair(std::int64_t(0), std::int64_t(0)));
  fs::remove_all(root);
}

}  // namespace
