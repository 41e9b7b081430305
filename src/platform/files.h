// Opening and creating files at the platform edge. Paths are UTF-8 inside the program and
// UTF-16 on Windows; there they are taken and given in WTF-8 (util/text.h), which is UTF-8 that
// may also hold a name's unpaired surrogates. New files are created exclusively: an existing name,
// or a link planted under it, is never opened, followed or truncated.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "util/result.h"

namespace platform {

// Opens an existing file for reading in binary mode. On Windows a folder opens too, so that
// the caller can tell it from a file by its status (as it can on POSIX).
util::Result<std::FILE*> openForRead(const std::string& path);

// Creates a new file for reading and writing in binary mode (Windows: CreateFileW with
// CREATE_NEW; POSIX: O_CREAT|O_EXCL|O_NOFOLLOW, mode 0666 less the umask). Fails with the
// system's text when anything exists at `path`; `*exists` then tells that this was the cause.
util::Result<std::FILE*> createNewFile(const std::string& path, bool* exists = nullptr);

// What is at a path, without following a link there.
enum class NodeKind { missing, file, folder, link };
struct DirItem {
  std::string name;
  NodeKind kind = NodeKind::file;
  bool folder = false;     // the item's own folder flag (on Windows also a folder link's)
  std::int64_t size = 0;   // its own size in bytes
  std::int64_t mtime = 0;  // last modification, Unix seconds
};
// The kind of what is at `path` itself: a symbolic link, and on Windows any reparse point
// (junction, directory link, mount point), is a link, whatever it points at.
util::Result<NodeKind> nodeKind(const std::string& path);
// A folder's items with their own kinds (links not followed), without "." and "..".
util::Result<std::vector<DirItem>> folderItems(const std::string& path);
// Deletes one file, one link (never what it points at) or one empty folder; a read-only file
// on Windows too.
util::Status removeNode(const std::string& path, NodeKind kind);

// Creates a folder and every missing parent; an existing folder is no error.
util::Status makeFolders(const std::string& path);
// Renames or moves `from` to `to`, replacing a file at `to`.
util::Status renameReplacing(const std::string& from, const std::string& to);
// What an open file is: a folder or a file of `size` bytes.
struct OpenFacts {
  bool folder = false;
  std::int64_t size = 0;
};
util::Result<OpenFacts> openFacts(std::FILE* f);

// A folder held open: files are created relative to it, so that what they land in is the folder
// that was checked, whatever is renamed or planted at its path meanwhile.
class FolderHandle {
 public:
  virtual ~FolderHandle() = default;
  // Creates a new file `name` (one path element) in the folder for reading and writing, never
  // opening or following anything already under that name; `*exists` tells that this was why
  // it failed.
  virtual util::Result<std::FILE*> createNew(const std::string& name, bool* exists) = 0;
};

struct OpenedFolder {
  std::unique_ptr<FolderHandle> handle;  // none when `link`
  bool link = false;                     // a link (any reparse point on Windows) is at the path
  bool systemOwned = false;              // owned by LocalSystem or Administrators (Windows)
};
// Opens the folder at `path` itself, never following a link there (Windows: the folder opened
// with FILE_FLAG_OPEN_REPARSE_POINT and held so that it cannot be renamed or deleted; POSIX:
// O_NOFOLLOW).
util::Result<OpenedFolder> openFolderNoFollow(const std::string& path);

// A local user's identity, for files made on the user's behalf by an agent running as root
// (Linux). Empty (uid -1) means the agent's own identity.
struct FileUser {
  std::int64_t uid = -1;
  std::int64_t gid = -1;
  std::vector<std::int64_t> groups;  // supplementary groups; empty: just gid
  bool empty() const { return uid < 0; }
};

// The named user's identity; empty when unknown, and always on Windows.
FileUser fileUser(const std::string& name);

// While it lives, the calling thread's file operations run with the rights of `user` and the
// files and folders it creates belong to that user (Linux, agent running as root: the
// thread's own file-system ids and groups are switched and restored afterwards). It does
// nothing for an empty user, for root, when the agent is not root, and on Windows.
class ActAsUser {
 public:
  explicit ActAsUser(const FileUser& user);
  ~ActAsUser();
  ActAsUser(const ActAsUser&) = delete;
  ActAsUser& operator=(const ActAsUser&) = delete;

  // Fails when the identity was needed and could not be taken: nothing may be created then.
  const util::Status& status() const { return status_; }

 private:
  util::Status status_;
  bool switched_ = false;
  std::int64_t prevUid_ = -1;
  std::int64_t prevGid_ = -1;
  std::vector<std::int64_t> prevGroups_;
};

}  // namespace platform
