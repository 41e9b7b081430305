// Incoming files: the viewer pushes files over the "file" data channel; each lands in the
// "Orvane" folder under the person's Downloads folder under a cleaned name that never
// overwrites an existing file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/files.h"
#include "rtc/rtc.h"
#include "util/event.h"
#include "util/result.h"

namespace session {

// One text message of the viewer: a file's header, or with `done` the end of the file.
struct fileHeader {
  std::string name;
  std::int64_t size = 0;
  bool done = false;
  bool malformed = false;  // a JSON object with a value of the wrong type or out of range
};
// Nullopt for a text that is not a JSON object. An end marker (`done` true) is one whatever
// its other keys hold; any other object with a value of the wrong type is `malformed`. Bytes
// that are not UTF-8 and unpaired escaped surrogates read as U+FFFD.
std::optional<fileHeader> parseFileHeader(std::string_view text);

// Registers the channel's message and close callbacks and returns at once.
void handleFiles(rtc::DataChannelPtr ch, const util::Event* closed);

// The target folder, created when missing (a failure shows up when a file is created).
std::string downloadsDir();

// Where pushed files go and whose rights they are written with: on Linux as root, the console
// user's (whose folder it is and who owns the files); else the agent's own.
struct pushTarget {
  std::string dir;  // the "Orvane" folder
  platform::FileUser user;
  // The folder must belong to LocalSystem or the administrators (Windows, agent running as
  // LocalSystem: the public Downloads folder is open to every local user).
  bool systemOnly = false;
};
// The target as downloadsDir works it out, without creating anything.
pushTarget pushTargetNow();

// Opens a folder without following a link at its place (the system's, or a scripted one).
using folderOpener = std::function<util::Result<platform::OpenedFolder>(const std::string&)>;

// Creates the pushed file for a cleaned name in `target()` (asked again for each candidate):
// the first free one of name, "stem (2).ext", "stem (3).ext"..., created exclusively with the
// target user's rights, after creating the folder. The folder is opened without following a
// link and refused when it is one (or, with `systemOnly`, when someone else owns it); the file
// is created relative to the open folder. The open file and its path, or the error text.
util::Result<std::pair<std::FILE*, std::string>> createPushed(
    const std::function<pushTarget()>& target, const std::string& clean,
    const folderOpener& open = platform::openFolderNoFollow);

// Control characters, bidirectional controls and <>:"/\|?* become "_", dots and spaces are
// trimmed from both ends, Windows device names (CON, NUL, COM1, CONOUT$, ...) get a "_" in
// front, an empty name becomes "file", and the result is cut to 120 bytes (and loses the
// trailing dots and spaces the cut leaves, which Windows would drop).
std::string cleanName(std::string_view name);

// The Downloads folder from the environment and the user directories file, as downloadsDir
// works it out on POSIX (without "Orvane" and without creating anything).
std::string posixDownloads(const std::string& home, const std::string& xdgDownload,
                           const std::string& userDirsFile);

}  // namespace session
