#include "session/files.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "platform/desktop.h"
#include "platform/environ.h"
#include "platform/fspath.h"
#include "platform/procs.h"
#include "tools/paths.h"
#include "util/json.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace session {
namespace {

constexpr std::size_t kMaxName = 120;
// Probing for a free " (n)" name gives up after this many tries and lets the create step
// report why (an unreadable folder, for instance).
constexpr int kMaxProbes = 10000;

std::string env(const char* name) { return platform::getEnv(name); }

// Controls that reorder what follows them when shown (U+202E makes "exe.txt" of "txt.exe"),
// so that a name could hide its real extension.
bool isBidiControl(char32_t r) {
  return r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

void trimBack(std::string& s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
}

std::string joinDir(const std::string& dir, const std::string& name) {
  return platform::utf8Path(platform::fsPath(dir) / platform::fsPath(name));
}

// True unless the status query says the path does not exist (other failures count as taken).
bool taken(const std::string& path) {
  std::error_code ec;
  (void)fs::symlink_status(platform::fsPath(path), ec);
  return !(ec == std::errc::no_such_file_or_directory);
}

void makeDirs(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(platform::fsPath(dir), ec);  // failures show when the file is created
}

struct fileRecv {
  std::FILE* f = nullptr;
  std::string saved;
  std::int64_t expected = 0;
  std::int64_t received = 0;

  ~fileRecv() { closeFile(); }
  void closeFile() {
    if (f) std::fclose(f);
    f = nullptr;
  }

  void onMessage(rtc::DataChannel& ch, const std::string& data, bool isText) {
    if (!isText) {
      if (f && !data.empty())
        received += static_cast<std::int64_t>(std::fwrite(data.data(), 1, data.size(), f));
      return;
    }
    auto h = parseFileHeader(data);
    if (!h) return;
    if (h->malformed) {
      // The viewer would otherwise send the file's bytes into nothing without ever knowing.
      closeFile();
      (void)ch.sendText(util::dumpJson(
          {{"error", "malformed file header: a value has the wrong type or is out of range"}}));
      return;
    }
    if (h->done) {
      if (!f) return;
      closeFile();
      util::Json r = {{"bytes", received}, {"ok", received == expected}, {"saved", saved}};
      (void)ch.sendText(util::dumpJson(r));
      return;
    }
    closeFile();
    auto created = createPushed(pushTargetNow, cleanName(h->name));
    if (!created) {
      (void)ch.sendText(util::dumpJson({{"error", created.error().text()}}));
      return;
    }
    f = created->first;
    // Unbuffered: each message goes straight to the file and the count is what was written.
    std::setvbuf(f, nullptr, _IONBF, 0);
    saved = created->second;
    expected = h->size;
    received = 0;
  }
};

}  // namespace

std::optional<fileHeader> parseFileHeader(std::string_view text) {
  auto j = util::parseJsonLossy(text);
  if (!j || !j->is_object()) return std::nullopt;
  fileHeader h;
  if (util::Decoder(*j).boolean("done", h.done).ok() && h.done) return h;
  util::Decoder d(*j);
  d.str("name", h.name).integer("size", h.size).boolean("done", h.done);
  if (!d.ok()) h = fileHeader{"", 0, false, true};
  return h;
}

std::string cleanName(std::string_view name) {
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    char32_t r = util::decodeRune(name, i);
    if (r < 0x20 || (r < 0x80 && std::strchr("<>:\"/\\|?*", static_cast<char>(r))) ||
        isBidiControl(r)) {
      out += '_';
    } else {
      util::appendRune(out, r);
    }
  }
  std::size_t a = out.find_first_not_of(". ");
  if (a == std::string::npos) {
    out.clear();
  } else {
    std::size_t b = out.find_last_not_of(". ");
    out = out.substr(a, b - a + 1);
  }
  if (out.empty()) out = "file";
  if (tools::isWinDeviceName(out)) out = "_" + out;
  // Windows drops trailing dots and spaces from a name: a cut that ends in one would save
  // under another name than the one reported.
  if (out.size() > kMaxName) {
    out.resize(kMaxName);
    trimBack(out);
  }
  return out;
}

std::string posixDownloads(const std::string& home, const std::string& xdgDownload,
                           const std::string& userDirsFile) {
  auto expand = [&](std::string v) {
    if (v.rfind("$HOME", 0) == 0) v = home + v.substr(5);
    return v;
  };
  if (!xdgDownload.empty()) {
    std::string v = expand(xdgDownload);
    if (!v.empty() && v[0] == '/') return v;
  }
  std::ifstream f(platform::fsPath(userDirsFile));
  for (std::string line; std::getline(f, line);) {
    std::string t = util::trimSpace(line);
    const std::string key = "XDG_DOWNLOAD_DIR=";
    if (t.rfind(key, 0) != 0) continue;
    std::string v = t.substr(key.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    v = expand(v);
    if (!v.empty() && v[0] == '/') return v;
  }
  return joinDir(home, "Downloads");
}

pushTarget pushTargetNow() {
  pushTarget t;
#ifdef _WIN32
  t.systemOnly = platform::isSystemAccount();
  if (t.systemOnly)
    t.dir = joinDir(env("PUBLIC"), "Downloads");
  else
    t.dir = joinDir(env("USERPROFILE"), "Downloads");
#else
  std::string home = env("HOME");
  std::string config = env("XDG_CONFIG_HOME");
  if (platform::isSystemAccount() && env("XDG_DOWNLOAD_DIR").empty()) {
    // As root, files go to the person at the display when we know who that is, with that
    // person's settings, rights and ownership.
    std::string user = platform::consoleUser();
    std::string uhome = user.empty() || user == "root" ? "" : platform::userHome(user);
    if (!uhome.empty()) {
      home = uhome;
      config.clear();  // root's own settings are not the user's
      t.user = platform::fileUser(user);
    } else if (home.empty()) {
      home = "/root";
    }
  }
  if (config.empty()) config = joinDir(home, ".config");
  // The user's settings are read with the user's rights: a link there reaches only what the
  // user could read.
  platform::ActAsUser as(t.user);
  t.dir = posixDownloads(home, env("XDG_DOWNLOAD_DIR"), joinDir(config, "user-dirs.dirs"));
#endif
  t.dir = joinDir(t.dir, "Orvane");
  return t;
}

std::string downloadsDir() {
  pushTarget t = pushTargetNow();
  platform::ActAsUser as(t.user);
  if (as.status()) makeDirs(t.dir);
  return t.dir;
}

util::Result<std::pair<std::FILE*, std::string>> createPushed(
    const std::function<pushTarget()>& target, const std::string& clean, const folderOpener& open) {
  auto dot = clean.rfind('.');
  std::string stem = dot == std::string::npos ? clean : clean.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : clean.substr(dot);
  // The folder is worked out afresh for each candidate. Creation is exclusive: a name that
  // appears between probe and create is probed past, so two pushes never share one file and
  // nothing planted under a name is opened or followed.
  for (int n = 1;; ++n) {
    pushTarget t = target();
    platform::ActAsUser as(t.user);
    if (!as.status()) return util::fail(as.status().error());
    makeDirs(t.dir);
    std::string name = n == 1 ? clean : fmt::format("{} ({}){}", stem, n, ext);
    std::string cand = joinDir(t.dir, name);
    bool probing = n <= kMaxProbes;
    if (probing && taken(cand)) continue;
    auto folder = open(t.dir);
    if (!folder) return util::fail(folder.error());
    if (folder->link)
      return util::fail("the folder " + t.dir +
                        " is a link: pushed files are not written through it");
    if (t.systemOnly && !folder->systemOwned)
      return util::fail("the folder " + t.dir +
                        " belongs to neither the system nor the administrators: pushed files are "
                        "not written there");
    bool exists = false;
    auto f = folder->handle->createNew(name, &exists);
    if (f) return std::make_pair(*f, cand);
    if (!(exists && probing)) return util::fail(f.error());
  }
}

void handleFiles(rtc::DataChannelPtr ch, const util::Event* closed) {
  (void)closed;  // the channel closes with the session; its close notice ends the state
  auto st = std::make_shared<fileRecv>();
  rtc::DataChannel* raw = ch.get();
  ch->onMessage([st, raw](std::string data, bool isText) { st->onMessage(*raw, data, isText); });
  ch->onClose([st] { st->closeFile(); });
}

}  // namespace session
