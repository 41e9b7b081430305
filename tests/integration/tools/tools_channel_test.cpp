// The tools channel end to end against a recording channel: policy, dispatch, file transfers,
// shells, processes, and the clean-up when the channel or the session ends.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fake_channel.h"
#include "platform/exec.h"
#include "platform/procs.h"
#include "tools/conn.h"
#include "tools/procs.h"
#include "tools/tools.h"
#include "util/text.h"
#include "util/thread.h"

namespace fs = std::filesystem;
using util::Json;

namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/orvane-tools-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& n) const { return path_ + "/" + n; }
  const std::string& str() const { return path_; }

 private:
  std::string path_;
};

void writeFile(const std::string& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}
std::string readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

struct Tools {
  explicit Tools(tools::Policy pol = {}, tools::Timing timing = shortTiming()) {
    tools::ToolsContext ctx;
    ctx.policy = pol;
    ctx.closed = &closed;
    ctx.sessionId = "test";
    ctx.timing = timing;
    tools::handleTools(ch, ctx);
  }
  static tools::Timing shortTiming() {
    tools::Timing t;
    t.procSample = std::chrono::milliseconds(300);
    return t;
  }
  ~Tools() {
    closed.raise();
    ch->closeNow();
  }
  Json call(Json req) {
    std::string id = req.value("id", std::string());
    std::size_t from = ch->count();
    ch->send(req);
    return ch->waitReply(id, from);
  }
  util::Event closed;
  std::shared_ptr<FakeChannel> ch = std::make_shared<FakeChannel>();
};

TEST(ToolsChannel, BlockToolsRefusesEverythingWithItsId) {
  Tools t({.BlockTools = true});
  for (const char* op : {"info", "fs.list", "fs.get", "shell.start", "proc.list", "bogus"}) {
    std::string id = std::string("r-") + op;
    Json r = t.call({{"id", id}, {"op", op}});
    EXPECT_EQ(r, (Json{{"id", id}, {"error", "Remote tools are turned off for this account"}}))
        << op;
  }
}

TEST(ToolsChannel, BlockFilesRefusesOnlyTransfers) {
  TempDir d;
  Tools t({.BlockFiles = true});
  for (const char* op : {"fs.get", "fs.put", "fs.putchunk", "fs.putend"}) {
    Json r = t.call({{"id", op}, {"op", op}, {"path", d / "x"}});
    EXPECT_EQ(r.value("error", ""), "File transfer is turned off for this account") << op;
  }
  EXPECT_TRUE(t.call({{"id", "l"}, {"op", "fs.list"}, {"path", d.str()}}).value("ok", false));
  EXPECT_TRUE(t.call({{"id", "m"}, {"op", "fs.mkdir"}, {"path", d / "a/b"}}).value("ok", false));
  EXPECT_TRUE(t.call({{"id", "r"}, {"op", "fs.rename"}, {"path", d / "a"}, {"to", d / "c"}})
                  .value("ok", false));
  EXPECT_TRUE(fs::is_directory(d / "c/b"));
  EXPECT_TRUE(t.call({{"id", "d"}, {"op", "fs.delete"}, {"path", d / "c"}}).value("ok", false));
  EXPECT_FALSE(fs::exists(d / "c"));
}

TEST(ToolsChannel, UnknownOpMissingIdAndGarbage) {
  Tools t;
  EXPECT_EQ(t.call({{"id", "1"}, {"op", "bo\"gus"}}),
            (Json{{"id", "1"}, {"error", "unknown operation \"bo\\\"gus\""}}));
  // No id: the reply's id is the empty string.
  Json r = t.call({{"op", "fs.delete"}, {"path", "/nonexistent/orvane-x"}});
  EXPECT_EQ(r, (Json{{"id", ""}, {"ok", true}}));
  // Not JSON, or a field of the wrong type: nothing at all.
  t.ch->text("not json");
  t.ch->text(R"({"id":"bad","op":"info","pid":"7"})");
  t.ch->text(R"([1,2])");
  EXPECT_TRUE(t.ch->waitReply("bad", 0, std::chrono::milliseconds(300)).is_null());
  EXPECT_EQ(t.ch->sent().size(), 2u);
}

TEST(ToolsChannel, InfoAnswer) {
  Tools t;
  Json r = t.call({{"id", "i"}, {"op", "info"}});
  EXPECT_EQ(r["os"], "linux");
  EXPECT_EQ(r["sep"], "/");
  EXPECT_TRUE(r["ok"].get<bool>());
  ASSERT_TRUE(r["shells"].is_array());
  EXPECT_EQ(r["shells"][0], "bash");
  auto places = r["places"];
  ASSERT_GE(places.size(), 2u);
  EXPECT_EQ(places[places.size() - 1], (Json{{"label", "Temp"}, {"path", "/tmp"}}));
  EXPECT_EQ(places[places.size() - 2]["path"], "/");
}

TEST(ToolsChannel, ListOrderCleanedPathAndMissingFolder) {
  TempDir d;
  writeFile(d / "b.txt", "bb");
  writeFile(d / "A.txt", "a");
  fs::create_directory(d / "z");
  fs::create_directory(d / "Y");
  fs::create_symlink(d / "z", d / "link-to-dir");
  fs::create_symlink(d / "gone", d / "dangling");
  Tools t;
  Json r = t.call({{"id", "l"}, {"op", "fs.list"}, {"path", d.str() + "//z/../."}});
  ASSERT_TRUE(r.value("ok", false)) << r;
  EXPECT_EQ(r["path"], d.str());
  std::vector<std::string> names;
  for (auto& e : r["entries"]) names.push_back(e["name"]);
  EXPECT_EQ(names,
            (std::vector<std::string>{"link-to-dir", "Y", "z", "A.txt", "b.txt", "dangling"}));
  EXPECT_TRUE(r["entries"][0]["dir"].get<bool>());
  EXPECT_EQ(r["entries"][4]["size"], 2);
  EXPECT_GT(r["entries"][4]["mtime"].get<std::int64_t>(), 1600000000);
  EXPECT_EQ(r["entries"][1]["size"], 0);

  Json m = t.call({{"id", "m"}, {"op", "fs.list"}, {"path", d.str() + "/missing/"}});
  EXPECT_EQ(m, (Json{{"id", "m"},
                     {"entries", nullptr},
                     {"path", d / "missing"},
                     {"error", "No such file or directory"}}));

  Json roots = t.call({{"id", "r"}, {"op", "fs.list"}, {"path", ""}});
  EXPECT_EQ(roots["path"], "");
  EXPECT_EQ(roots["entries"],
            (Json::array({{{"name", "/"}, {"dir", true}, {"size", 0}, {"mtime", 0}}})));
  fs::create_directory(d / "empty");
  EXPECT_EQ(t.call({{"id", "e"}, {"op", "fs.list"}, {"path", d / "empty"}})["entries"],
            Json::array());
}

std::vector<Json> eventsOf(FakeChannel& ch, const std::string& id) {
  std::vector<Json> out;
  for (auto& j : ch.sentJson())
    if (j.value("id", "") == id) out.push_back(j);
  return out;
}

TEST(ToolsChannel, DownloadInPiecesAndEdgeCases) {
  TempDir d;
  std::string data(100000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  writeFile(d / "big.bin", data);
  writeFile(d / "empty", "");
  Tools t;
  Json done = t.call({{"id", "g"}, {"op", "fs.get"}, {"path", d / "big.bin"}});
  EXPECT_EQ(done, (Json{{"id", "g"}, {"done", true}, {"ok", true}}));
  auto ev = eventsOf(*t.ch, "g");
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[0], (Json{{"ev", "fs.begin"}, {"id", "g"}, {"name", "big.bin"}, {"size", 100000}}));
  std::string got;
  std::vector<std::size_t> sizes;
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(ev[i]["ev"], "fs.chunk");
    auto part = util::base64Decode(ev[i]["data"].get<std::string>());
    ASSERT_TRUE(part);
    sizes.push_back(part->size());
    got += *part;
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{49152, 49152, 1696}));
  EXPECT_EQ(got, data);

  t.call({{"id", "e"}, {"op", "fs.get"}, {"path", d / "empty"}});
  auto ee = eventsOf(*t.ch, "e");
  ASSERT_EQ(ee.size(), 2u);
  EXPECT_EQ(ee[0]["size"], 0);
  EXPECT_EQ(ee[1]["done"], true);

  EXPECT_EQ(t.call({{"id", "f"}, {"op", "fs.get"}, {"path", d.str()}})["error"], "not a file");
  EXPECT_EQ(t.call({{"id", "n"}, {"op", "fs.get"}, {"path", d / "nope"}})["error"],
            "No such file or directory");
}

// A viewer that accepts at most 64 KiB a message (aiortc) gets smaller pieces, each message
// within its limit, and the whole file; a limit too small for any piece is an error.
TEST(ToolsChannel, DownloadPiecesFitTheViewersMessageLimit) {
  TempDir d;
  std::string data(200000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + 1);
  writeFile(d / "big.bin", data);
  struct Case {
    std::size_t limit;
    std::string id;
    std::size_t piece;  // the expected size of every full piece
  };
  // {"data":"...","ev":"fs.chunk","id":"ab"} has 37 bytes of framing.
  for (const Case& c : {Case{65536, "ab", 49122}, Case{65572, "ab", 49149},
                        Case{65573, "ab", 49152}, Case{1000, "ab", 720}}) {
    Tools t;
    t.ch->maxMessage = c.limit;
    Json done = t.call({{"id", c.id}, {"op", "fs.get"}, {"path", d / "big.bin"}});
    EXPECT_EQ(done.value("ok", false), true) << c.limit << " " << done.dump();
    std::string got;
    auto ev = eventsOf(*t.ch, c.id);
    for (std::size_t i = 1; i + 1 < ev.size(); ++i) {
      auto part = util::base64Decode(ev[i]["data"].get<std::string>());
      ASSERT_TRUE(part);
      if (i + 2 < ev.size()) {
        EXPECT_EQ(part->size(), c.piece) << c.limit;
      }
      got += *part;
    }
    EXPECT_EQ(got, data) << c.limit;
    for (const auto& m : t.ch->sent()) EXPECT_LE(m.size(), c.limit);
  }
  // No piece fits at all (the error does not fit either): nothing claims success.
  Tools t;
  t.ch->maxMessage = 40;
  t.ch->send({{"id", "ab"}, {"op", "fs.get"}, {"path", d / "big.bin"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (const auto& m : t.ch->sent()) EXPECT_EQ(m.find("\"ok\""), std::string::npos) << m;
}

// A piece the channel refuses ends the transfer with that error, never with `done`.
TEST(ToolsChannel, DownloadWhosePieceFailsToSendIsAnError) {
  TempDir d;
  writeFile(d / "big.bin", std::string(49152 * 4, 'x'));
  Tools t;
  t.ch->refuseAfter = 3;  // begin and two pieces go out, the third piece does not
  Json r = t.call({{"id", "g"}, {"op", "fs.get"}, {"path", d / "big.bin"}});
  EXPECT_FALSE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["error"], "data channel: send failed");
  auto ev = eventsOf(*t.ch, "g");
  EXPECT_EQ(ev.size(), 4u);  // begin, two pieces, the error
  for (auto& j : ev) EXPECT_FALSE(j.contains("done"));
}

// A reply larger than the viewer accepts is answered with the failure instead.
TEST(ToolsChannel, ReplyTooLargeForTheViewerIsReportedAsAnError) {
  TempDir d;
  for (int i = 0; i < 300; ++i) writeFile(d / ("file-with-a-long-name-" + std::to_string(i)), "");
  Tools t;
  t.ch->maxMessage = 4096;
  Json r = t.call({{"id", "l"}, {"op", "fs.list"}, {"path", d.str()}});
  EXPECT_FALSE(r.contains("ok"));
  EXPECT_EQ(r["error"], "data channel: too large");
}

TEST(ToolsChannel, DownloadStopsAtSessionEnd) {
  TempDir d;
  writeFile(d / "big.bin", std::string(49152 * 20, 'x'));
  Tools t;
  t.ch->buffered = 1ull << 30;  // the channel never drains: every send waits
  t.ch->send({{"id", "g"}, {"op", "fs.get"}, {"path", d / "big.bin"}});
  t.ch->waitFor([](const Json& j) { return j.value("ev", "") == "fs.begin"; });
  t.closed.raise();
  t.ch->buffered = 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto ev = eventsOf(*t.ch, "g");
  EXPECT_LE(ev.size(), 3u);  // begin, perhaps the piece already read, and nothing after
  for (auto& j : ev) EXPECT_FALSE(j.contains("done"));
}

TEST(ToolsChannel, SendHoldsBackWhileTheChannelIsFullButNotForever) {
  tools::Timing timing;
  timing.sendPoll = std::chrono::milliseconds(1);
  timing.sendWaits = 200;
  timing.sendLimit = 1000;
  Tools t({}, timing);
  t.ch->buffered = 1001;
  t.ch->send({{"id", "a"}, {"op", "fs.delete"}, {"path", "/nonexistent/orvane-a"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(t.ch->count(), 0u);  // held back
  t.ch->buffered = 1000;         // at the limit: goes out
  EXPECT_FALSE(t.ch->waitReply("a").is_null());
  // Still full after every wait: sent regardless.
  t.ch->buffered = 1u << 30;
  EXPECT_FALSE(t.call({{"id", "b"}, {"op", "shell.kill"}, {"sid", "x"}}).is_null());
}

Json put(Tools& t, const std::string& id, const std::string& path, std::int64_t size) {
  return t.call({{"id", id}, {"op", "fs.put"}, {"path", path}, {"size", size}});
}
void chunk(Tools& t, const std::string& id, const std::string& bytes) {
  t.ch->send({{"id", id}, {"op", "fs.putchunk"}, {"data", util::base64Encode(bytes)}});
}

TEST(ToolsChannel, UploadCompleteIncompleteAndUnsized) {
  TempDir d;
  Tools t;
  ASSERT_EQ(put(t, "u1", d / "a.txt", 10), (Json{{"id", "u1"}, {"ok", true}}));
  EXPECT_TRUE(fs::exists(d / "a.txt.orvane-part"));
  chunk(t, "u1", "01234");
  chunk(t, "u1", "56789");
  EXPECT_EQ(t.call({{"id", "u1"}, {"op", "fs.putend"}}),
            (Json{{"id", "u1"}, {"ok", true}, {"path", d / "a.txt"}}));
  EXPECT_EQ(readFile(d / "a.txt"), "0123456789");
  EXPECT_FALSE(fs::exists(d / "a.txt.orvane-part"));

  writeFile(d / "keep.txt", "original");
  put(t, "u2", d / "keep.txt", 10);
  chunk(t, "u2", "12345678");
  EXPECT_EQ(
      t.call({{"id", "u2"}, {"op", "fs.putend"}}),
      (Json{
          {"id", "u2"}, {"error", "upload incomplete (8 of 10 bytes)"}, {"path", d / "keep.txt"}}));
  EXPECT_EQ(readFile(d / "keep.txt"), "original");
  EXPECT_FALSE(fs::exists(d / "keep.txt.orvane-part"));

  put(t, "u3", d / "free.bin", 0);
  chunk(t, "u3", std::string(3000, 'q'));
  EXPECT_TRUE(t.call({{"id", "u3"}, {"op", "fs.putend"}}).value("ok", false));
  EXPECT_EQ(fs::file_size(d / "free.bin"), 3000u);
}

TEST(ToolsChannel, UploadNeverWritesThroughWhatIsAlreadyAtTheTemporaryName) {
  TempDir d;
  Tools t;
  // A link planted under the temporary name, and a stale temporary of an earlier upload.
  writeFile(d / "victim", "precious");
  ASSERT_EQ(::symlink((d / "victim").c_str(), (d / "a.txt.orvane-part").c_str()), 0);
  writeFile(d / "a.txt (2).orvane-part", "stale");
  ASSERT_EQ(put(t, "u", d / "a.txt", 6), (Json{{"id", "u"}, {"ok", true}}));
  EXPECT_TRUE(fs::exists(d / "a.txt (3).orvane-part"));
  chunk(t, "u", "upload");
  EXPECT_EQ(t.call({{"id", "u"}, {"op", "fs.putend"}}),
            (Json{{"id", "u"}, {"ok", true}, {"path", d / "a.txt"}}));
  EXPECT_EQ(readFile(d / "a.txt"), "upload");
  EXPECT_EQ(readFile(d / "victim"), "precious");
  EXPECT_EQ(readFile(d / "a.txt (2).orvane-part"), "stale");
  EXPECT_FALSE(fs::exists(d / "a.txt (3).orvane-part"));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(d / "a.txt.orvane-part")));
}

TEST(ToolsChannel, UploadIdUsedAgainReplacesTheEarlierUpload) {
  TempDir d;
  Tools t;
  put(t, "u", d / "one.bin", 0);
  chunk(t, "u", "first");
  put(t, "u", d / "two.bin", 0);
  EXPECT_FALSE(fs::exists(d / "one.bin.orvane-part"));
  chunk(t, "u", "second");
  EXPECT_EQ(t.call({{"id", "u"}, {"op", "fs.putend"}})["path"], d / "two.bin");
  EXPECT_EQ(readFile(d / "two.bin"), "second");
  EXPECT_FALSE(fs::exists(d / "one.bin"));
}

TEST(ToolsChannel, UploadBadBase64CancelsAndReadOnlyDestinationIsReplaced) {
  TempDir d;
  Tools t;
  put(t, "b", d / "x.bin", 0);
  std::size_t from = t.ch->count();
  t.ch->send({{"id", "b"}, {"op", "fs.putchunk"}, {"data", "QUJD*A=="}});
  EXPECT_EQ(t.ch->waitReply("b", from)["error"], "illegal base64 data at input byte 4");
  EXPECT_FALSE(fs::exists(d / "x.bin.orvane-part"));
  chunk(t, "b", "late");  // dropped silently
  EXPECT_EQ(t.call({{"id", "b"}, {"op", "fs.putend"}})["error"], "upload was cancelled");
  EXPECT_EQ(t.call({{"id", "never"}, {"op", "fs.putend"}})["error"], "upload was cancelled");

  writeFile(d / "ro.txt", "old");
  fs::permissions(d / "ro.txt", fs::perms::owner_read);
  put(t, "ro", d / "ro.txt", 3);
  chunk(t, "ro", "new");
  EXPECT_TRUE(t.call({{"id", "ro"}, {"op", "fs.putend"}}).value("ok", false));
  EXPECT_EQ(readFile(d / "ro.txt"), "new");
}

TEST(ToolsChannel, ChannelCloseDeletesTemporariesAndKillsShells) {
  TempDir d;
  Tools t;
  put(t, "p", d / "half.bin", 100);
  chunk(t, "p", "abc");
  ASSERT_TRUE(fs::exists(d / "half.bin.orvane-part"));
  ASSERT_TRUE(t.call({{"id", "s"}, {"op", "shell.start"}, {"sid", "s1"}, {"shell", "sh"}})
                  .value("ok", false));
  t.ch->send({{"id", "in"}, {"op", "shell.in"}, {"sid", "s1"}, {"data", "sleep 300 & echo $!\n"}});
  Json out = t.ch->waitFor([](const Json& j) { return j.value("ev", "") == "shell.out"; });
  pid_t bg = std::stoi(out["data"].get<std::string>());
  t.ch->closeNow();
  EXPECT_FALSE(fs::exists(d / "half.bin.orvane-part"));
  EXPECT_FALSE(fs::exists(d / "half.bin"));
  Json ex = t.ch->waitFor([](const Json& j) { return j.value("ev", "") == "shell.exit"; });
  EXPECT_EQ(ex["sid"], "s1");
  auto alive = [&] {
    std::ifstream f("/proc/" + std::to_string(bg) + "/stat");
    std::string s;
    std::getline(f, s);
    auto rp = s.rfind(')');
    return f && rp != std::string::npos && rp + 2 < s.size() && s[rp + 2] != 'Z';
  };
  for (int i = 0; i < 200 && alive(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(alive());
  EXPECT_EQ(t.call({{"id", "p"}, {"op", "fs.putend"}})["error"], "upload was cancelled");
}

TEST(ToolsChannel, SessionEndCleansUpToo) {
  TempDir d;
  Tools t;
  put(t, "p", d / "s.bin", 0);
  t.closed.raise();
  for (int i = 0; i < 200 && fs::exists(d / "s.bin.orvane-part"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(d / "s.bin.orvane-part"));
}

bool isEv(const Json& j, const char* ev, const char* sid) {
  return j.value("ev", "") == ev && j.value("sid", "") == sid;
}

TEST(ToolsChannel, ShellRunsExitsAndReportsCode) {
  Tools t;
  EXPECT_EQ(t.call({{"id", "a"}, {"op", "shell.start"}})["error"], "missing session id");
  EXPECT_EQ(t.call({{"id", "b"}, {"op", "shell.start"}, {"sid", "x"}, {"shell", "cmd"}})["error"],
            "unknown shell \"cmd\"");
  EXPECT_EQ(t.call({{"id", "c"}, {"op", "shell.in"}, {"sid", "x"}, {"data", "ls\n"}})["error"],
            "shell not running");
  EXPECT_TRUE(t.call({{"id", "k"}, {"op", "shell.kill"}, {"sid", "none"}}).value("ok", false));

  ASSERT_TRUE(t.call({{"id", "s"}, {"op", "shell.start"}, {"sid", "s1"}}).value("ok", false));
  t.ch->send({{"id", "i1"},
              {"op", "shell.in"},
              {"sid", "s1"},
              {"data", "pwd; printf 'ok\\377\\376x\\n'; exit 3\n"}});
  Json ex = t.ch->waitFor([](const Json& j) { return isEv(j, "shell.exit", "s1"); });
  EXPECT_EQ(ex["code"], 3);
  // The last output and the exit event come from two tasks, in either order.
  Json out = t.ch->waitFor([](const Json& j) {
    return isEv(j, "shell.out", "s1") &&
           j["data"].get<std::string>().find("x\n") != std::string::npos;
  });
  std::string data = out.value("data", "");
  EXPECT_NE(data.find("ok\xEF\xBF\xBDx\n"), std::string::npos) << data;  // one U+FFFD per run
  // The exit task removed the shell before it reported the end.
  EXPECT_EQ(t.call({{"id", "late"}, {"op", "shell.in"}, {"sid", "s1"}, {"data", "\n"}})["error"],
            "shell not running");
}

// Control characters grow sixfold as JSON: a piece that no longer fits the viewer's limit goes
// in parts, and every byte arrives.
TEST(ToolsChannel, ShellOutputLargerThanTheViewersLimitArrivesInParts) {
  Tools t;
  t.ch->maxMessage = 4096;
  ASSERT_TRUE(t.call({{"id", "s"}, {"op", "shell.start"}, {"sid", "s1"}}).value("ok", false));
  t.ch->send({{"id", "i1"},
              {"op", "shell.in"},
              {"sid", "s1"},
              {"data", "head -c 20000 /dev/zero | tr '\\000' '\\001'; exit 0\n"}});
  (void)t.ch->waitFor([](const Json& j) { return isEv(j, "shell.exit", "s1"); });
  std::size_t got = 0;
  for (int i = 0; i < 100 && got < 20000; ++i) {
    got = 0;
    for (const auto& j : t.ch->sentJson())
      if (isEv(j, "shell.out", "s1")) {
        auto d = j["data"].get<std::string>();
        got += static_cast<std::size_t>(std::count(d.begin(), d.end(), '\x01'));
      }
    if (got < 20000) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(got, 20000u);
  for (const auto& m : t.ch->sent()) EXPECT_LE(m.size(), 4096u);
}

TEST(ToolsChannel, SecondStartReplacesAndUnknownShellKillsOldFirst) {
  Tools t;
  ASSERT_TRUE(t.call({{"id", "1"}, {"op", "shell.start"}, {"sid", "s"}, {"shell", "sh"}})
                  .value("ok", false));
  ASSERT_TRUE(t.call({{"id", "2"}, {"op", "shell.start"}, {"sid", "s"}, {"shell", "bash"}})
                  .value("ok", false));
  Json first = t.ch->waitFor([](const Json& j) { return isEv(j, "shell.exit", "s"); });
  // Its code is -1 when the kill lands first, 0 when the shell saw its input end first.
  EXPECT_TRUE(first["code"] == -1 || first["code"] == 0) << first;
  // The new shell is the one registered: it answers.
  t.ch->send({{"id", "i"}, {"op", "shell.in"}, {"sid", "s"}, {"data", "echo second-$((1+1))\n"}});
  t.ch->waitFor([](const Json& j) {
    return isEv(j, "shell.out", "s") &&
           j["data"].get<std::string>().find("second-2") != std::string::npos;
  });
  EXPECT_EQ(t.call({{"id", "3"}, {"op", "shell.start"}, {"sid", "s"}, {"shell", "zsh?"}})["error"],
            "unknown shell \"zsh?\"");
  EXPECT_TRUE(t.ch->waitCount([](const Json& j) { return isEv(j, "shell.exit", "s"); }, 2));
  EXPECT_EQ(t.call({{"id", "4"}, {"op", "shell.in"}, {"sid", "s"}, {"data", "x\n"}})["error"],
            "shell not running");
}

// One session runs a bounded number of requests, shells and uploads at once, over all of its
// tools channels; beyond that a request is answered at once, and freed room can be used again.
TEST(ToolsChannel, ASessionRunsABoundedNumberOfThingsAtOnce) {
  TempDir d;
  tools::Timing timing = Tools::shortTiming();
  timing.procSample = std::chrono::milliseconds(800);
  timing.maxRequests = 2;
  timing.maxShells = 1;
  timing.maxUploads = 1;
  Tools t({}, timing);
  // A second channel of the same session shares its bounds.
  auto ch2 = std::make_shared<FakeChannel>();
  tools::ToolsContext ctx;
  ctx.closed = &t.closed;
  ctx.timing = timing;
  tools::handleTools(ch2, ctx);
  auto call2 = [&](Json req) {
    std::size_t from = ch2->count();
    std::string id = req.value("id", std::string());
    ch2->send(req);
    return ch2->waitReply(id, from);
  };

  t.ch->send({{"id", "p1"}, {"op", "proc.list"}});
  ch2->send({{"id", "p2"}, {"op", "proc.list"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(t.call({{"id", "i"}, {"op", "info"}}),
            (Json{{"id", "i"}, {"error", "too many requests at once"}}));
  EXPECT_TRUE(t.ch->waitReply("p1").value("ok", false));
  EXPECT_TRUE(ch2->waitReply("p2").value("ok", false));
  for (int i = 0; i < 100; i++) {  // the tasks end just after their replies
    if (t.call({{"id", "i2"}, {"op", "info"}}).value("ok", false)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(t.call({{"id", "i3"}, {"op", "info"}}).value("ok", false));

  ASSERT_TRUE(t.call({{"id", "s1"}, {"op", "shell.start"}, {"sid", "a"}}).value("ok", false));
  EXPECT_EQ(call2({{"id", "s2"}, {"op", "shell.start"}, {"sid", "b"}})["error"],
            "too many shells at once");
  // The same id replaces its shell, within the bound.
  EXPECT_TRUE(t.call({{"id", "s3"}, {"op", "shell.start"}, {"sid", "a"}}).value("ok", false));
  EXPECT_TRUE(t.call({{"id", "k"}, {"op", "shell.kill"}, {"sid", "a"}}).value("ok", false));
  EXPECT_TRUE(call2({{"id", "s4"}, {"op", "shell.start"}, {"sid", "b"}}).value("ok", false));

  ASSERT_TRUE(put(t, "u1", d / "a.bin", 4).value("ok", false));
  std::size_t from = ch2->count();
  ch2->send({{"id", "u2"}, {"op", "fs.put"}, {"path", d / "b.bin"}, {"size", 4}});
  EXPECT_EQ(ch2->waitReply("u2", from)["error"], "too many uploads at once");
  EXPECT_FALSE(fs::exists(d / "b.bin.orvane-part"));
  chunk(t, "u1", "abcd");
  EXPECT_TRUE(t.call({{"id", "u1"}, {"op", "fs.putend"}}).value("ok", false));
  from = ch2->count();
  ch2->send({{"id", "u3"}, {"op", "fs.put"}, {"path", d / "b.bin"}, {"size", 4}});
  EXPECT_TRUE(ch2->waitReply("u3", from).value("ok", false));
  ch2->closeNow();
}

// Without a thread to be had, a request gets the system's error as its answer, and a shell
// that cannot get its tasks is not left behind: nothing ends the program.
TEST(ToolsChannel, AFailedThreadStartIsAnAnswer) {
  const std::string text =
      std::make_error_code(std::errc::resource_unavailable_try_again).message();
  Tools t;
  util::refuseThreadStartsForTest(true);
  Json r = t.call({{"id", "i"}, {"op", "info"}});
  util::refuseThreadStartsForTest(false);
  EXPECT_EQ(r, (Json{{"id", "i"}, {"error", text}}));

  auto ch = std::make_shared<FakeChannel>();
  tools::ToolsContext ctx;
  auto c = std::make_shared<tools::toolsConn>(ch, ctx);
  c->joinBudget();
  util::refuseThreadStartsForTest(true);
  auto st = c->startShell("s1", "");
  util::refuseThreadStartsForTest(false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), text);
  EXPECT_EQ(c->shellCount(), 0u);
  EXPECT_EQ(c->shellIn("s1", "echo\n").error().text(), "shell not running");
}

TEST(ToolsChannel, ProcessTimesAgreeWithTheSystemClock) {
  // Our own processor time, read through /proc and through the process clock.
  auto own = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
  };
  volatile std::uint64_t x = 0;
  for (auto end = own() + 2000000; own() < end;) x = x + 1;  // 200 ms of work
  auto t = platform::procTimes(::getpid());
  ASSERT_TRUE(t.opened);
  double clockSecs = own() / 1e7, procSecs = t.cpu100ns / 1e7;
  EXPECT_NEAR(procSecs, clockSecs, 0.05);
  EXPECT_GT(t.mem, 1 << 20);
}

TEST(ToolsChannel, ProcessesCpuFiguresAndKill) {
  platform::ProcessOptions busy, idle;
  busy.argv = {"sh", "-c", "while :; do :; done"};
  idle.argv = {"sleep", "30"};
  auto b = platform::startProcess(busy);
  auto i = platform::startProcess(idle);
  ASSERT_TRUE(b.ok() && i.ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Tools t;
  // The busy child's own share over the same call, so that a loaded machine does not fail it.
  auto t0 = platform::procTimes((*b)->pid());
  auto w0 = std::chrono::steady_clock::now();
  Json r = t.call({{"id", "p"}, {"op", "proc.list"}});
  auto t1 = platform::procTimes((*b)->pid());
  double share = tools::cpuPercent(t0.cpu100ns, t1.cpu100ns, std::chrono::steady_clock::now() - w0);
  ASSERT_TRUE(r.value("ok", false));
  double busyCpu = -1, idleCpu = -1;
  std::int64_t busyMem = 0;
  for (auto& p : r["procs"]) {
    if (p["pid"] == (*b)->pid()) {
      busyCpu = p["cpu"];
      busyMem = p["mem"];
      EXPECT_EQ(p["ppid"], ::getpid());
      EXPECT_EQ(p["name"], "sh");
    }
    if (p["pid"] == (*i)->pid()) idleCpu = p["cpu"];
  }
  EXPECT_NEAR(busyCpu, share, 30) << "share " << share;
  EXPECT_LT(busyCpu, 140);
  EXPECT_GE(idleCpu, 0);
  EXPECT_LT(idleCpu, 5);
  EXPECT_GT(busyMem, 0);

  for (auto pid : {Json(4), Json(0), Json()}) {
    Json req = {{"id", "k"}, {"op", "proc.kill"}};
    if (!pid.is_null()) req["pid"] = pid;
    EXPECT_EQ(t.call(req)["error"], "that is a system process");
  }
  EXPECT_TRUE(t.call({{"id", "kb"}, {"op", "proc.kill"}, {"pid", (*b)->pid()}}).value("ok", false));
  EXPECT_EQ((*b)->wait(), -1);
  EXPECT_EQ(t.call({{"id", "kg"}, {"op", "proc.kill"}, {"pid", (*b)->pid()}})["error"],
            "No such process");
  (void)(*i)->killTree();
  (*i)->wait();
}

TEST(ToolsChannel, ProcessUserCommandLineAndPoliteEnd) {
  // A child that ends with 42 on SIGTERM: a forced end would give no exit code at all.
  platform::ProcessOptions o;
  o.argv = {"sh", "-c", "trap 'exit 42' TERM; while :; do sleep 0.05; done", "polite"};
  auto c = platform::startProcess(o);
  ASSERT_TRUE(c.ok());
  Tools t;
  Json r = t.call({{"id", "p"}, {"op", "proc.list"}});
  ASSERT_TRUE(r.value("ok", false));
  const passwd* me = ::getpwuid(::getuid());
  ASSERT_TRUE(me);
  bool found = false;
  for (auto& p : r["procs"]) {
    ASSERT_TRUE(p.contains("user") && p.contains("cmd")) << p.dump();
    if (p["pid"] != (*c)->pid()) continue;
    found = true;
    EXPECT_EQ(p["user"], me->pw_name);
    EXPECT_EQ(p["cmd"], "sh -c trap 'exit 42' TERM; while :; do sleep 0.05; done polite");
  }
  EXPECT_TRUE(found);

  struct Case {
    Json pid;
    const char* want;
  } refused[] = {
      {Json(4), "that is a system process"},
      {Json(0), "that is a system process"},
      {Json(), "that is a system process"},
      {Json(std::int64_t{1} << 32), "that is a system process"},
      {Json(::getpid()), "the agent's own process cannot be ended"},
  };
  for (const auto& k : refused) {
    Json req = {{"id", "e"}, {"op", "proc.end"}};
    if (!k.pid.is_null()) req["pid"] = k.pid;
    EXPECT_EQ(t.call(req)["error"], k.want) << k.pid.dump();
  }
  EXPECT_TRUE(t.call({{"id", "end"}, {"op", "proc.end"}, {"pid", (*c)->pid()}}).value("ok", false));
  EXPECT_EQ((*c)->wait(), 42);
  EXPECT_EQ(t.call({{"id", "gone"}, {"op", "proc.end"}, {"pid", (*c)->pid()}})["error"],
            "No such process");
}

TEST(ToolsChannel, ServiceListWithoutBusReportsError) {
  Tools t;
  Json r = t.call({{"id", "s"}, {"op", "svc.list"}});
  if (r.value("ok", false)) GTEST_SKIP() << "a system bus is reachable here";
  EXPECT_TRUE(r["services"].is_null());
  EXPECT_FALSE(r.value("error", "").empty());
}

// Terminal shells: everything a shell prints for `sid`, joined, from message `from` on.
std::string terminalOutput(const Tools& t, const std::string& sid, std::size_t from = 0) {
  std::string out;
  auto sent = t.ch->sent();
  for (std::size_t i = from; i < sent.size(); ++i) {
    auto j = util::parseJson(sent[i]);
    if (j && j->value("ev", "") == "shell.out" && j->value("sid", "") == sid)
      out += j->value("data", "");
  }
  return out;
}

// Waits until the shell has printed `needle` after message `from`.
bool waitOutput(const Tools& t, const std::string& sid, const std::string& needle, std::size_t from,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (terminalOutput(t, sid, from).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(TerminalShell, CtrlCResizeAndExitCode) {
  Tools t;
  ASSERT_TRUE(t.call({{"id", "s"},
                      {"op", "shell.start"},
                      {"sid", "t1"},
                      {"shell", "bash"},
                      {"pty", {{"cols", 97}, {"rows", 31}}}})
                  .value("ok", false));
  auto in = [&](const std::string& data) {
    t.ch->send({{"op", "shell.in"}, {"sid", "t1"}, {"data", data}});
  };
  // The computed answers never appear in the echo of what was typed.
  std::size_t from = t.ch->count();
  in("echo \"size $(tput cols)x$(tput lines) $TERM\"\n");
  EXPECT_TRUE(waitOutput(t, "t1", "size 97x31 xterm-256color", from)) << terminalOutput(t, "t1");

  EXPECT_TRUE(
      t.call({{"id", "r"}, {"op", "shell.resize"}, {"sid", "t1"}, {"cols", 132}, {"rows", 40}})
          .value("ok", false));
  from = t.ch->count();
  in("echo \"size $(tput cols)x$(tput lines)\"\n");
  EXPECT_TRUE(waitOutput(t, "t1", "size 132x40", from)) << terminalOutput(t, "t1", from);

  // Ctrl+C ends the foreground program at once: the next command runs well before 30 s.
  in("sleep 30\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto interrupted = std::chrono::steady_clock::now();
  in("\x03");
  from = t.ch->count();
  in("echo after-$((6*7))\n");
  EXPECT_TRUE(waitOutput(t, "t1", "after-42", from, std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted, std::chrono::seconds(5));

  in("exit 5\n");
  Json ex = t.ch->waitFor([](const Json& j) { return isEv(j, "shell.exit", "t1"); });
  EXPECT_EQ(ex["code"], 5);
  EXPECT_EQ(t.call({{"id", "gone"},
                    {"op", "shell.resize"},
                    {"sid", "t1"},
                    {"cols", 80},
                    {"rows", 24}})["error"],
            "shell not running");
}

TEST(TerminalShell, OutputNeverSplitsACharacter) {
  Tools t;
  ASSERT_TRUE(t.call({{"id", "s"},
                      {"op", "shell.start"},
                      {"sid", "u"},
                      {"shell", "sh"},
                      {"pty", {{"cols", 1000}, {"rows", 50}}}})
                  .value("ok", false));
  // 60,000 bytes of three-byte characters after one ASCII byte, written at once: the terminal
  // hands them over in pieces of a power of two bytes, which end inside characters.
  const std::string e10 =
      "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"
      "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC";
  t.ch->send(
      {{"op", "shell.in"},
       {"sid", "u"},
       {"data", "s=" + e10 +
                    "; s=$s$s$s$s$s$s$s$s$s$s; s=$s$s$s$s$s$s$s$s$s$s; s=$s$s; "
                    "printf 'x%s%s%s%s%s%s%s%s%s%s\\n' $s $s $s $s $s $s $s $s $s $s; exit\n"}});
  (void)t.ch->waitFor([](const Json& j) { return isEv(j, "shell.exit", "u"); });
  std::string all;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::size_t euros = 0;
  while (std::chrono::steady_clock::now() < until) {
    all = terminalOutput(t, "u");
    euros = 0;
    for (std::size_t p = all.find("\xE2\x82\xAC"); p != std::string::npos;
         p = all.find("\xE2\x82\xAC", p + 3))
      ++euros;
    if (euros >= 20000) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(euros, 20000u);
  EXPECT_EQ(all.find("\xEF\xBF\xBD"), std::string::npos);  // no U+FFFD anywhere
}

TEST(TerminalShell, RequestErrors) {
  Tools t;
  auto start = [&](const std::string& id, Json pty, const std::string& sid = "p") {
    Json req = {{"id", id}, {"op", "shell.start"}, {"sid", sid}, {"shell", "sh"}, {"pty", pty}};
    if (sid.empty()) req.erase("sid");
    return t.call(req);
  };
  auto resize = [&](const std::string& id, const std::string& sid, Json cols, Json rows) {
    return t.call(
        {{"id", id}, {"op", "shell.resize"}, {"sid", sid}, {"cols", cols}, {"rows", rows}});
  };
  ASSERT_TRUE(t.call({{"id", "pipe"}, {"op", "shell.start"}, {"sid", "q"}, {"shell", "sh"}})
                  .value("ok", false));
  ASSERT_TRUE(start("ok", {{"cols", 80}, {"rows", 24}}).value("ok", false));
  struct Case {
    Json reply;
    const char* want;
  } cases[] = {
      {start("nosid", {{"cols", 80}, {"rows", 24}}, ""), "missing session id"},
      {start("zero", {{"cols", 0}, {"rows", 24}}), "bad terminal size"},
      {start("huge", {{"cols", 80}, {"rows", 4294967376LL}}), "bad terminal size"},
      {start("absent", Json::object()), "bad terminal size"},
      {resize("none", "nope", 80, 24), "shell not running"},
      {resize("pipe", "q", 80, 24), "not a terminal"},
      {resize("wide", "p", 1001, 24), "bad terminal size"},
      {resize("flat", "p", 80, 0), "bad terminal size"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reply.value("error", ""), c.want) << c.reply.dump();
  // The refused starts left the terminal under "p" running.
  EXPECT_TRUE(resize("still", "p", 100, 30).value("ok", false));
}

}  // namespace
