#include "tools/paths.h"

#include <vector>

#include "util/text.h"

namespace tools {
namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the leading volume: "C:" or "\\host\share" (separators already backslashes).
std::size_t winVolumeLen(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && isLetter(p[0])) return 2;
  if (p.size() >= 5 && p[0] == '\\' && p[1] == '\\' && p[2] != '\\' && p[2] != '.') {
    std::size_t n = p.find('\\', 3);
    if (n == std::string_view::npos || n + 1 >= p.size() || p[n + 1] == '\\') return 0;
    std::size_t m = p.find('\\', n + 1);
    return m == std::string_view::npos ? p.size() : m;
  }
  return 0;
}

// Lexical cleaning of the part after the volume.
std::string cleanRest(std::string_view rest, char sep) {
  bool rooted = !rest.empty() && rest[0] == sep;
  std::vector<std::string_view> parts;
  std::size_t dotdots = 0;  // leading ".." elements kept in a relative path
  std::size_t i = 0;
  while (i < rest.size()) {
    if (rest[i] == sep) {
      ++i;
      continue;
    }
    std::size_t j = rest.find(sep, i);
    if (j == std::string_view::npos) j = rest.size();
    std::string_view e = rest.substr(i, j - i);
    i = j;
    if (e == ".") continue;
    if (e == "..") {
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out;
  if (rooted) out += sep;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += sep;
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

bool hasControl(std::string_view p) {
  for (unsigned char c : p)
    if (c < 0x20) return true;
  return false;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && util::toLowerASCII(s.substr(0, prefix.size())) == prefix;
}

util::Failure needFullPath() { return util::fail("a full path is needed"); }

}  // namespace

bool isWinDeviceName(std::string_view name) {
  std::string stem = util::toLowerASCII(name.substr(0, name.find_first_of(".:")));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul" || stem == "conin$" ||
      stem == "conout$")
    return true;
  if (stem.size() < 4 || (stem.compare(0, 3, "com") != 0 && stem.compare(0, 3, "lpt") != 0))
    return false;
  std::string_view digit = std::string_view(stem).substr(3);
  if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
  // Superscript one, two and three (U+00B9, U+00B2, U+00B3) count as digits here.
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

util::Result<std::string> winToolPath(std::string_view path) {
  if (hasControl(path)) return util::fail("a path cannot hold control characters");
  std::string p(path);
  for (char& c : p)
    if (c == '/') c = '\\';
  // The \\?\ and \??\ forms are taken for the drive or share they name; every other name
  // space (\\.\PhysicalDrive0, \\?\GLOBALROOT\..., \\?\Volume{...}) reaches devices.
  if (p.rfind("\\\\?\\", 0) == 0 || p.rfind("\\??\\", 0) == 0 || p.rfind("\\\\.\\", 0) == 0) {
    std::string rest = p.substr(4);
    if (p[2] != '.' && rest.size() >= 3 && isLetter(rest[0]) && rest[1] == ':' && rest[2] == '\\')
      p = rest;
    else if (p[2] != '.' && startsWithNoCase(rest, "unc\\"))
      p = "\\\\" + rest.substr(4);
    else
      return util::fail("device paths are not allowed");
  }
  std::size_t vol = winVolumeLen(p);
  if (vol == 0) return needFullPath();  // "foo", "\\foo" (the current drive's)
  if (vol == 2 && (p.size() < 3 || p[2] != '\\')) return needFullPath();  // "C:", "C:foo"
  // Elements lose the trailing dots and spaces the system would drop (an element of only dots
  // and spaces is dropped), then . and .. are resolved.
  std::string rest;
  std::size_t i = vol;
  while (i < p.size()) {
    std::size_t j = p.find('\\', i);
    if (j == std::string::npos) j = p.size();
    std::string e = p.substr(i, j - i);
    if (e != "." && e != "..") {
      while (!e.empty() && (e.back() == '.' || e.back() == ' ')) e.pop_back();
    }
    if (!e.empty()) {
      if (isWinDeviceName(e)) return util::fail(util::quote(e) + " is a device name");
      rest += '\\';
      rest += e;
    }
    i = j + 1;
  }
  return winClean(p.substr(0, vol) + (rest.empty() ? "\\" : rest));
}

util::Result<std::string> posixToolPath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return util::fail("a path cannot hold control characters");
  if (path.empty() || path[0] != '/') return needFullPath();
  return posixClean(path);
}

bool isWinRoot(std::string_view cleaned) {
  std::size_t vol = winVolumeLen(cleaned);
  if (vol == 0) return false;
  std::string_view rest = cleaned.substr(vol);
  return rest.empty() || rest == "\\";
}

bool isPosixRoot(std::string_view cleaned) { return cleaned == "/"; }

std::string winClean(std::string_view path) {
  std::string p(path);
  for (char& c : p)
    if (c == '/') c = '\\';
  std::size_t vol = winVolumeLen(p);
  std::string_view rest = std::string_view(p).substr(vol);
  if (rest.empty()) {
    // A bare UNC share stays as it is; a bare drive means its current folder.
    if (vol > 2) return p;
    return p + ".";
  }
  return p.substr(0, vol) + cleanRest(rest, '\\');
}

std::string winBase(std::string_view path) {
  std::string p(path);
  for (char& c : p)
    if (c == '/') c = '\\';
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '\\') p.pop_back();
  p = p.substr(winVolumeLen(p));
  std::size_t k = p.rfind('\\');
  if (k != std::string::npos) p = p.substr(k + 1);
  if (p.empty()) return "\\";
  return p;
}

std::string posixClean(std::string_view path) { return cleanRest(path, '/'); }

std::string posixBase(std::string_view path) {
  if (path.empty()) return ".";
  std::string p(path);
  while (!p.empty() && p.back() == '/') p.pop_back();
  std::size_t k = p.rfind('/');
  if (k != std::string::npos) p = p.substr(k + 1);
  if (p.empty()) return "/";
  return p;
}

util::Json pathValue(const std::string& path) {
  if constexpr (kWtf8Paths) return util::wtf8String(path);
  return util::Json(path);
}

std::string shownPath(std::string_view path) {
  if constexpr (kWtf8Paths) return util::wtf8Shown(path);
  return std::string(path);
}

#ifdef _WIN32
util::Result<std::string> toolPath(std::string_view path) { return winToolPath(path); }
bool isRootPath(std::string_view cleaned) { return isWinRoot(cleaned); }
std::string cleanPath(std::string_view path) { return winClean(path); }
std::string baseName(std::string_view path) { return winBase(path); }
std::string joinPath(std::string_view dir, std::string_view name) {
  std::string d(dir);
  if (!d.empty() && d.back() != '\\' && d.back() != '/' && d.back() != ':') d += '\\';
  return winClean(d + std::string(name));
}
#else
util::Result<std::string> toolPath(std::string_view path) { return posixToolPath(path); }
bool isRootPath(std::string_view cleaned) { return isPosixRoot(cleaned); }
std::string cleanPath(std::string_view path) { return posixClean(path); }
std::string baseName(std::string_view path) { return posixBase(path); }
std::string joinPath(std::string_view dir, std::string_view name) {
  std::string d(dir);
  if (!d.empty() && d.back() != '/') d += '/';
  return posixClean(d + std::string(name));
}
#endif

}  // namespace tools
