// Files through open(2): exclusive creation with O_EXCL|O_NOFOLLOW, and per-thread
// file-system identities (setfsuid, setfsgid and the raw setgroups call, which unlike the C
// library's wrappers change only the calling thread) for files made on a user's behalf.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"

namespace platform {
namespace {

util::Failure errnoFailure(int e) { return util::fail(std::strerror(e)); }

bool setThreadGroups(const std::vector<gid_t>& groups) {
  return ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}

std::vector<gid_t> threadGroups() {
  int n = ::getgroups(0, nullptr);
  std::vector<gid_t> g(n > 0 ? static_cast<std::size_t>(n) : 0);
  if (n > 0 && ::getgroups(n, g.data()) != n) g.clear();
  return g;
}

// setfsuid/setfsgid report the previous id whatever happens; asking with an invalid id
// reads the current one.
// Creates `name` in the folder `dir` (AT_FDCWD: the working folder) exclusively, never through
// a link under that name.
util::Result<std::FILE*> createNewAt(int dir, const std::string& name, bool* exists) {
  if (exists) *exists = false;
  int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    int e = errno;
    if (exists) *exists = e == EEXIST;
    return errnoFailure(e);
  }
  std::FILE* f = ::fdopen(fd, "w+b");
  if (!f) {
    int e = errno;
    ::close(fd);
    ::unlinkat(dir, name.c_str(), 0);
    return errnoFailure(e);
  }
  return f;
}

uid_t currentFsUid() { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); }
gid_t currentFsGid() { return static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))); }

}  // namespace

util::Result<std::FILE*> openForRead(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return errnoFailure(errno);
  return f;
}

util::Result<std::FILE*> createNewFile(const std::string& path, bool* exists) {
  return createNewAt(AT_FDCWD, path, exists);
}

namespace {

NodeKind kindOf(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return NodeKind::link;
  if (S_ISDIR(st.st_mode)) return NodeKind::folder;
  return NodeKind::file;
}

}  // namespace

util::Result<NodeKind> nodeKind(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return NodeKind::missing;
    return errnoFailure(errno);
  }
  return kindOf(st);
}

util::Result<std::vector<DirItem>> folderItems(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errnoFailure(errno);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return errnoFailure(e);
  }
  std::vector<DirItem> out;
  errno = 0;
  while (dirent* de = ::readdir(d)) {
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    out.push_back({name, kindOf(st), S_ISDIR(st.st_mode), static_cast<std::int64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtime)});
    errno = 0;
  }
  int e = errno;
  ::closedir(d);
  if (e) return errnoFailure(e);
  return out;
}

util::Status makeFolders(const std::string& path) {
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at < path.size() && path[at] != '/') continue;
    std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), 0777) == 0) continue;
    int e = errno;
    struct stat st {};
    if (e == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return errnoFailure(e);
  }
  return util::ok();
}

util::Status renameReplacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errnoFailure(errno);
  return util::ok();
}

util::Result<OpenFacts> openFacts(std::FILE* f) {
  struct stat st {};
  if (::fstat(::fileno(f), &st) != 0) return errnoFailure(errno);
  return OpenFacts{S_ISDIR(st.st_mode), static_cast<std::int64_t>(st.st_size)};
}

util::Status removeNode(const std::string& path, NodeKind kind) {
  int r = kind == NodeKind::folder ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
  if (r != 0 && errno != ENOENT) return errnoFailure(errno);
  return util::ok();
}

namespace {

class PosixFolder : public FolderHandle {
 public:
  explicit PosixFolder(int fd) : fd_(fd) {}
  ~PosixFolder() override { ::close(fd_); }
  util::Result<std::FILE*> createNew(const std::string& name, bool* exists) override {
    return createNewAt(fd_, name, exists);
  }

 private:
  int fd_;
};

}  // namespace

util::Result<OpenedFolder> openFolderNoFollow(const std::string& path) {
  OpenedFolder out;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    struct stat st {};
    if ((e == ELOOP || e == ENOTDIR) && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      out.link = true;
      return out;
    }
    return errnoFailure(e);
  }
  out.handle = std::make_unique<PosixFolder>(fd);
  out.systemOwned = true;  // who may write there is the folder's rights' business here
  return out;
}

FileUser fileUser(const std::string& name) {
  FileUser u;
  if (name.empty()) return u;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* res = nullptr;
  if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res) != 0 || !res) return u;
  u.uid = res->pw_uid;
  u.gid = res->pw_gid;
  int n = 64;
  std::vector<gid_t> g(static_cast<std::size_t>(n));
  if (::getgrouplist(name.c_str(), res->pw_gid, g.data(), &n) < 0) {
    g.resize(static_cast<std::size_t>(n));
    if (::getgrouplist(name.c_str(), res->pw_gid, g.data(), &n) < 0) n = 0;
  }
  for (int i = 0; i < n; ++i) u.groups.push_back(g[static_cast<std::size_t>(i)]);
  return u;
}

ActAsUser::ActAsUser(const FileUser& user) {
  if (user.empty() || user.uid == 0 || ::geteuid() != 0) return;
  prevUid_ = currentFsUid();
  prevGid_ = currentFsGid();
  for (gid_t g : threadGroups()) prevGroups_.push_back(g);
  std::vector<gid_t> groups;
  for (auto g : user.groups) groups.push_back(static_cast<gid_t>(g));
  if (groups.empty()) groups.push_back(static_cast<gid_t>(user.gid));
  if (!setThreadGroups(groups)) {
    status_ = errnoFailure(errno);
    return;
  }
  switched_ = true;  // from here on the destructor puts everything back
  ::setfsgid(static_cast<gid_t>(user.gid));
  ::setfsuid(static_cast<uid_t>(user.uid));
  if (currentFsUid() != static_cast<uid_t>(user.uid) ||
      currentFsGid() != static_cast<gid_t>(user.gid))
    status_ = util::fail("cannot act as user " + std::to_string(user.uid));
}

ActAsUser::~ActAsUser() {
  if (!switched_) return;
  ::setfsuid(static_cast<uid_t>(prevUid_));
  ::setfsgid(static_cast<gid_t>(prevGid_));
  std::vector<gid_t> groups;
  for (auto g : prevGroups_) groups.push_back(static_cast<gid_t>(g));
  (void)setThreadGroups(groups);
}

}  // namespace platform
