// std::filesystem paths from and to the program's UTF-8 strings. On Windows std::filesystem
// reads narrow strings in the ANSI code page, so paths are built from UTF-16 there. Neither
// direction throws on bad input: invalid UTF-8 and unpaired surrogates become U+FFFD.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/text.h"

namespace platform {

inline std::filesystem::path fsPath(std::string_view utf8) {
#ifdef _WIN32
  std::u16string w = util::toUTF16(utf8);
  return std::filesystem::path(std::wstring(w.begin(), w.end()));
#else
  return std::filesystem::path(std::string(utf8));
#endif
}

inline std::string utf8Path(const std::filesystem::path& p) {
#ifdef _WIN32
  const std::wstring& w = p.native();
  return util::fromUTF16(
      std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
#else
  return p.native();
#endif
}

}  // namespace platform
