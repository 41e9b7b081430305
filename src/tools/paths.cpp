#include "tools/paths.h"

#include <vector>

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

}  // namespace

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

#ifdef _WIN32
std::string cleanPath(std::string_view path) { return winClean(path); }
std::string baseName(std::string_view path) { return winBase(path); }
std::string joinPath(std::string_view dir, std::string_view name) {
  std::string d(dir);
  if (!d.empty() && d.back() != '\\' && d.back() != '/' && d.back() != ':') d += '\\';
  return winClean(d + std::string(name));
}
#else
std::string cleanPath(std::string_view path) { return posixClean(path); }
std::string baseName(std::string_view path) { return posixBase(path); }
std::string joinPath(std::string_view dir, std::string_view name) {
  std::string d(dir);
  if (!d.empty() && d.back() != '/') d += '/';
  return posixClean(d + std::string(name));
}
#endif

}  // namespace tools
