// Static files of the viewer: safe resolution of request paths inside one folder, MIME types.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace devserver {

// Maps a request path ("/", "/js/main.js", percent-escaped) to a regular file inside root.
// Refuses ".." segments, NUL and backslashes, and anything that resolves outside root
// (symbolic links included). Error texts: "bad path" or "not found".
util::Result<std::string> resolveStatic(const std::string& root, std::string_view requestPath);

std::string mimeType(std::string_view path);

}  // namespace devserver
