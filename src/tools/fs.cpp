// File tools: listings, quick places, downloads in base64 pieces and uploads through a
// temporary file beside the destination.
#include "tools/fs.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/environ.h"
#include "platform/files.h"
#include "platform/fspath.h"
#include "platform/procs.h"
#include "tools/base64.h"
#include "tools/conn.h"
#include "tools/paths.h"
#include "util/log.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace tools {
namespace {

constexpr std::size_t kPiece = 49152;  // encodes to exactly 65536 base64 characters
constexpr const char* kPartSuffix = ".orvane-part";
// Temporaries left behind by other uploads (or planted) are probed past this many times.
constexpr int kMaxPartProbes = 100;

std::string envOr(const char* name, const std::string& fallback) {
  std::string v = platform::getEnv(name);
  return v.empty() ? fallback : v;
}

#ifndef _WIN32
std::int64_t unixSeconds(fs::file_time_type t) {
  auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::floor<std::chrono::seconds>(sys.time_since_epoch()).count();
}
#endif

bool isFolder(const std::string& p) {
  std::error_code ec;
  return fs::is_directory(platform::fsPath(p), ec);
}

}  // namespace

void sortEntries(std::vector<fsEntry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const fsEntry& a, const fsEntry& b) {
    if (a.dir != b.dir) return a.dir;
    return util::toLowerASCII(a.name) < util::toLowerASCII(b.name);
  });
}

std::vector<fsEntry> fsRoots() {
  std::vector<fsEntry> out;
  for (auto& r : platform::fileSystemRoots()) out.push_back(fsEntry{r, true, 0, 0});
  return out;
}

listing listDir(const std::string& path) {
  listing out;
  if (path.empty()) {
    auto roots = fsRoots();
    if (!roots.empty()) {
      out.entries = std::move(roots);
      return out;
    }
    return listDir("/");
  }
  out.path = cleanPath(path);
#ifdef _WIN32
  // The system's own listing: long paths, and a junction or folder link is listed as the folder
  // it is without being entered.
  auto items = platform::folderItems(out.path);
  if (!items) {
    out.error = items.error().text();
    return out;
  }
  std::vector<fsEntry> found;
  for (const auto& it : *items)
    found.push_back({it.name, it.folder, it.folder ? 0 : it.size, it.mtime});
  sortEntries(found);
  out.entries = std::move(found);
  return out;
#else
  std::error_code ec;
  fs::directory_iterator it(platform::fsPath(out.path), ec);
  if (ec) {
    out.error = ec.message();
    return out;
  }
  std::vector<fsEntry> list;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& de = *it;
    std::error_code e1;
    auto own = de.symlink_status(e1);
    if (e1) continue;  // information unreadable: left out
    fsEntry e;
    e.name = platform::utf8Path(de.path().filename());
    e.dir = fs::is_directory(own);
    bool sized = !e.dir && fs::is_regular_file(own);
    auto when = fs::last_write_time(de.path(), e1);
    if (fs::is_symlink(own)) {
      std::error_code e2;
      auto target = fs::status(de.path(), e2);
      if (!e2) {
        e.dir = fs::is_directory(target);
        sized = !e.dir && fs::is_regular_file(target);
      }
    } else if (e1) {
      continue;
    }
    if (!e1) e.mtime = unixSeconds(when);
    if (sized) {
      std::error_code e3;
      auto n = fs::file_size(de.path(), e3);
      if (!e3) e.size = static_cast<std::int64_t>(n);
    }
    list.push_back(std::move(e));
  }
  if (ec) {
    out.error = ec.message();
    return out;
  }
  sortEntries(list);
  out.entries = std::move(list);
  return out;
#endif
}

std::vector<place> winQuickPlaces(const std::string& drive, const std::string& user,
                                  const std::string& systemRoot,
                                  const std::function<bool(const std::string&)>& folderExists) {
  std::string d = drive.empty() ? "C:" : drive;
  std::vector<place> out;
  if (!user.empty()) {
    std::string home = d + "\\Users\\" + user;
    if (folderExists(home)) {
      out.push_back({user + "'s Desktop", home + "\\Desktop"});
      out.push_back({user + "'s Downloads", home + "\\Downloads"});
      out.push_back({user + "'s Documents", home + "\\Documents"});
    }
  }
  out.push_back({"All users", d + "\\Users"});
  out.push_back({"Program Files", d + "\\Program Files"});
  out.push_back({"Temp", systemRoot + "\\Temp"});
  return out;
}

std::vector<place> posixQuickPlaces(const std::string& user, const std::string& home,
                                    const std::function<bool(const std::string&)>& folderExists) {
  std::vector<place> out;
  if (!home.empty()) {
    std::string who = user.empty() ? "Home" : user + "'s";
    for (const char* sub : {"Desktop", "Downloads", "Documents"}) {
      std::string p = joinPath(home, sub);
      if (folderExists(p)) out.push_back({who + " " + sub, p});
    }
  }
  out.push_back({"File system", "/"});
  out.push_back({"Temp", "/tmp"});
  return out;
}

std::vector<place> quickPlaces() {
#ifdef _WIN32
  return winQuickPlaces(envOr("SystemDrive", ""), platform::consoleUser(), envOr("SystemRoot", ""),
                        isFolder);
#else
  std::string user = platform::consoleUser();
  std::string home = platform::userHome(user);
  if (user.empty() || home.empty()) {
    user = platform::accountName();
    home = envOr("HOME", platform::userHome(user));
  }
  return posixQuickPlaces(user, home, isFolder);
#endif
}

std::string pathSeparator() {
#ifdef _WIN32
  return "\\";
#else
  return "/";
#endif
}

// The system's own words, with what was being done to which path.
util::Status makeDir(const std::string& path) {
  if (auto s = platform::makeFolders(path); !s)
    return util::fail("creating " + shownPath(path) + ": " + s.error().text());
  return util::ok();
}

util::Status renamePath(const std::string& from, const std::string& to) {
  if (auto s = platform::renameReplacing(from, to); !s)
    return util::fail("moving " + shownPath(from) + " to " + shownPath(to) + ": " +
                      s.error().text());
  return util::ok();
}

treeLayer systemTree() { return {platform::nodeKind, platform::folderItems, platform::removeNode}; }

util::Status deleteTree(const std::string& path, const treeLayer& layer) {
  auto stopped = [](const std::string& at, const util::Error& e) {
    return util::fail("deleting stopped at " + shownPath(at) + ": " + e.text());
  };
  auto top = layer.kind(path);
  if (!top) return stopped(path, top.error());
  if (*top == platform::NodeKind::missing) return util::ok();
  struct node {
    std::string path;
    platform::NodeKind kind;
    bool listed = false;
  };
  // Depth first without recursion: a long path can nest thousands of folders.
  std::vector<node> todo{{path, *top}};
  const std::string sep = pathSeparator();
  while (!todo.empty()) {
    if (todo.back().kind == platform::NodeKind::folder && !todo.back().listed) {
      todo.back().listed = true;
      std::string dir = todo.back().path;
      auto items = layer.items(dir);
      if (!items) return stopped(dir, items.error());
      if (dir.size() < sep.size() || dir.compare(dir.size() - sep.size(), sep.size(), sep) != 0)
        dir += sep;
      for (auto& it : *items) todo.push_back({dir + it.name, it.kind});
      continue;
    }
    if (auto st = layer.remove(todo.back().path, todo.back().kind); !st)
      return stopped(todo.back().path, st.error());
    todo.pop_back();
  }
  return util::ok();
}

util::Status deletePath(const std::string& path) { return deleteTree(path, systemTree()); }

void toolsConn::download(const toolReq& req) {
  auto opened = platform::openForRead(req.path);
  if (!opened) {
    reply(nullptr, opened.error().text(), req);
    return;
  }
  std::FILE* f = *opened;
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};
  // What was opened, not what the path names now.
  auto st = platform::openFacts(f);
  if (!st || st->folder) {
    reply(nullptr, std::string("not a file"), req);
    return;
  }
  send({{"ev", "fs.begin"},
        {"id", req.id},
        {"name", pathValue(baseName(req.path))},
        {"size", st->size}});
  // The chunk event written by hand, keys in order: base64 needs no escaping, and the JSON
  // writer's per-character escaping would dominate the cost of a download.
  const std::string head = "{\"data\":\"";
  const std::string tail = "\",\"ev\":\"fs.chunk\",\"id\":" + util::dumpJson(req.id) + "}";
  // Pieces as large as the viewer's message limit allows with the framing (49152 at most).
  std::size_t limit = 0;
  if (auto dc = dc_.lock()) limit = dc->maxMessageSize();
  const std::size_t framing = head.size() + tail.size();
  const std::size_t piece = limit > framing ? std::min(kPiece, (limit - framing) / 4 * 3) : 0;
  if (piece == 0) {
    reply(nullptr, std::string("data channel: the viewer's message limit is too small"), req);
    return;
  }
  std::string buf(piece, '\0');
  // One message buffer, framed once: each piece is encoded in place between the two ends (a
  // shorter last piece moves the tail up).
  std::string msg = head + std::string((piece + 2) / 3 * 4, '=') + tail;
  for (;;) {
    if (sessionEnded()) return;
    std::size_t n = std::fread(buf.data(), 1, piece, f);
    int err = errno;
    if (n > 0) {
      std::size_t len = encodeBase64To({buf.data(), n}, msg.data() + head.size());
      if (head.size() + len + tail.size() != msg.size()) {
        msg.resize(head.size() + len);
        msg += tail;
      }
      // A piece the channel did not take leaves the file short: the transfer has failed.
      if (auto sent = trySendText(msg); !sent) {
        reply(nullptr, sent.error().text(), req);
        return;
      }
    }
    if (n < piece) {
      if (std::feof(f)) {
        reply({{"done", true}}, std::nullopt, req);
      } else {
        reply(nullptr, std::string(std::strerror(err ? err : EIO)), req);
      }
      return;
    }
  }
}

void toolsConn::abandonPut(const std::shared_ptr<putFile>& p) {
  std::lock_guard lk(p->mu);
  if (p->f) std::fclose(p->f);
  p->f = nullptr;
  (void)platform::removeNode(p->tmp, platform::NodeKind::file);
}

void toolsConn::putBegin(const toolReq& req) {
  auto p = std::make_shared<putFile>();
  p->dst = cleanPath(req.path);
  p->size = req.size;
  // An id used again replaces its earlier upload, which is abandoned first.
  std::shared_ptr<putFile> old;
  {
    std::lock_guard lk(mu_);
    auto it = puts_.find(req.id);
    if (it != puts_.end()) {
      old = it->second;
      puts_.erase(it);
    }
  }
  if (old) abandonPut(old);
  // Created exclusively: a file or link already under the temporary name is never opened,
  // followed or truncated; the next free name "<destination> (n).orvane-part" is used instead.
  for (int n = 1;; ++n) {
    p->tmp = n == 1 ? p->dst + kPartSuffix : p->dst + " (" + std::to_string(n) + ")" + kPartSuffix;
    bool exists = false;
    auto f = platform::createNewFile(p->tmp, &exists);
    if (f) {
      p->f = *f;
      break;
    }
    if (!exists || n >= kMaxPartProbes) {
      reply(nullptr, f.error().text(), req);
      return;
    }
  }
  {
    std::lock_guard lk(mu_);
    puts_[req.id] = p;
  }
  reply(nullptr, std::nullopt, req);
}

void toolsConn::putChunk(const toolReq& req) {
  std::shared_ptr<putFile> p;
  {
    std::lock_guard lk(mu_);
    auto it = puts_.find(req.id);
    if (it == puts_.end()) return;
    p = it->second;
  }
  std::optional<std::string> error;
  auto bytes = decodeBase64(req.data);
  if (!bytes) {
    error = bytes.error().text();
  } else {
    std::lock_guard lk(p->mu);
    if (!p->f) return;  // cleaned up meanwhile
    std::size_t n = bytes->empty() ? 0 : std::fwrite(bytes->data(), 1, bytes->size(), p->f);
    p->got += static_cast<std::int64_t>(n);
    if (n != bytes->size()) error = std::strerror(errno ? errno : EIO);
  }
  if (!error) return;
  {
    std::lock_guard lk(mu_);
    auto it = puts_.find(req.id);
    if (it != puts_.end() && it->second == p) puts_.erase(it);
  }
  abandonPut(p);
  reply(nullptr, error, req);
}

void toolsConn::putEnd(const toolReq& req) {
  std::shared_ptr<putFile> p;
  {
    std::lock_guard lk(mu_);
    auto it = puts_.find(req.id);
    if (it != puts_.end()) {
      p = it->second;
      puts_.erase(it);
    }
  }
  if (!p) {
    reply(nullptr, std::string("upload was cancelled"), req);
    return;
  }
  std::optional<std::string> error;
  std::int64_t got = 0;
  {
    std::lock_guard lk(p->mu);
    if (!p->f) {
      error = "upload was cancelled";
    } else if (std::fclose(p->f) != 0) {
      error = std::strerror(errno);
    }
    p->f = nullptr;
    got = p->got;
  }
  if (!error && p->size > 0 && got != p->size)
    error =
        "upload incomplete (" + std::to_string(got) + " of " + std::to_string(p->size) + " bytes)";
  if (!error) {
    // A file, a read-only file, an empty folder or a link (never what it points at); failures
    // ignored.
    if (auto kind = platform::nodeKind(p->dst); kind && *kind != platform::NodeKind::missing)
      (void)platform::removeNode(p->dst, *kind);
    if (auto s = platform::renameReplacing(p->tmp, p->dst); !s) error = s.error().text();
  }
  if (error) {
    (void)platform::removeNode(p->tmp, platform::NodeKind::file);
  } else {
    util::log("tools: received {} ({} bytes)", shownPath(p->dst), got);
  }
  reply({{"path", pathValue(p->dst)}}, error, req);
}

}  // namespace tools
