// Path rules of the file tools: lexical cleaning and base names, with Windows rules (drive
// letters, UNC shares, either slash) and POSIX rules. Both sets are plain text work, so both
// are built and tested everywhere; cleanPath/baseName pick the running platform's set.
#pragma once

#include <string>
#include <string_view>

namespace tools {

// Forward slashes become backslashes; "." and ".." elements and doubled separators are
// resolved; an empty result is ".". "C:/Windows/../Users" → "C:\Users".
std::string winClean(std::string_view path);
std::string winBase(std::string_view path);

std::string posixClean(std::string_view path);
std::string posixBase(std::string_view path);

std::string cleanPath(std::string_view path);
std::string baseName(std::string_view path);
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace tools
