// File tools: folder listings, drive roots, quick places, and the one-call file operations.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "util/result.h"

namespace tools {

struct fsEntry {
  std::string name;
  bool dir = false;
  std::int64_t size = 0;
  std::int64_t mtime = 0;  // Unix seconds
};

struct place {
  std::string label;
  std::string path;
};

struct listing {
  std::optional<std::vector<fsEntry>> entries;  // nullopt: the folder could not be read
  std::string path;                             // the path actually listed
  std::optional<std::string> error;
};

// Folders first, then by lower-cased name, byte by byte.
void sortEntries(std::vector<fsEntry>& entries);

listing listDir(const std::string& path);
std::vector<fsEntry> fsRoots();
std::vector<place> quickPlaces();

// The Windows quick places from their inputs: `drive` (SystemDrive), the console `user`,
// `systemRoot`, and whether drive\Users\user exists.
std::vector<place> winQuickPlaces(const std::string& drive, const std::string& user,
                                  const std::string& systemRoot,
                                  const std::function<bool(const std::string&)>& folderExists);
// The POSIX quick places: the user's Desktop, Downloads and Documents where they exist, then
// the root and /tmp.
std::vector<place> posixQuickPlaces(const std::string& user, const std::string& home,
                                    const std::function<bool(const std::string&)>& folderExists);

std::string pathSeparator();  // "\\" or "/"

// What deleting a tree needs of the file system (the system's own, or a scripted one).
struct treeLayer {
  std::function<util::Result<platform::NodeKind>(const std::string&)> kind;
  std::function<util::Result<std::vector<platform::DirItem>>(const std::string&)> items;
  std::function<util::Status(const std::string&, platform::NodeKind)> remove;
};
treeLayer systemTree();
// Deletes `path` and, for a folder, everything in it, depth first. A link (a junction or a
// folder link on Windows) is removed itself and never entered. The first failure stops the
// work and names the path it stopped at; what was not reached stays. A missing path is no
// error.
util::Status deleteTree(const std::string& path, const treeLayer& layer);

util::Status makeDir(const std::string& path);
util::Status renamePath(const std::string& from, const std::string& to);
util::Status deletePath(const std::string& path);

}  // namespace tools
