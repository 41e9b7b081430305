// Path rules of the file tools: lexical cleaning and base names, with Windows rules (drive
// letters, UNC shares, either slash) and POSIX rules. Both sets are plain text work, so both
// are built and tested everywhere; cleanPath/baseName pick the running platform's set.
#pragma once

#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace tools {

// Forward slashes become backslashes; "." and ".." elements and doubled separators are
// resolved; an empty result is ".". "C:/Windows/../Users" → "C:\Users".
std::string winClean(std::string_view path);
std::string winBase(std::string_view path);

std::string posixClean(std::string_view path);
std::string posixBase(std::string_view path);

// A Windows device name in a path element: CON, PRN, AUX, NUL, COM0-9, LPT0-9 (also with the
// superscript digits 1-3), CONIN$ and CONOUT$, with any extension and trailing dots or spaces.
// Such an element opens the device in every folder, never a file.
bool isWinDeviceName(std::string_view name);

// A path of the viewer's, checked for the file tools and cleaned. Windows: a full path (a
// drive's root or a share, also in the \\?\ forms), no device path (\\.\..., \\?\GLOBALROOT...),
// no device name in any element, no control character; each element loses the trailing dots
// and spaces the system would drop. POSIX: an absolute path without NUL. The errors are the
// answers to the viewer.
util::Result<std::string> winToolPath(std::string_view path);
util::Result<std::string> posixToolPath(std::string_view path);
// True for a cleaned path that names a whole drive or share (C:\ or \\srv\share), or /.
bool isWinRoot(std::string_view cleaned);
bool isPosixRoot(std::string_view cleaned);

// The running platform's rules of the functions above.
util::Result<std::string> toolPath(std::string_view path);
bool isRootPath(std::string_view cleaned);

std::string cleanPath(std::string_view path);
std::string baseName(std::string_view path);
std::string joinPath(std::string_view dir, std::string_view name);

// Windows names may hold unpaired surrogates: there the file tools keep paths in WTF-8
// (util/text.h), read them from requests with their escaped surrogates and answer them as
// such, so that a listed name reaches its file again. POSIX paths stay the bytes they are.
#ifdef _WIN32
inline constexpr bool kWtf8Paths = true;
#else
inline constexpr bool kWtf8Paths = false;
#endif
// A path or name for a reply (WTF-8 kept on Windows).
util::Json pathValue(const std::string& path);
// A path for a message or the log: an unpaired surrogate shows as U+FFFD.
std::string shownPath(std::string_view path);

}  // namespace tools
