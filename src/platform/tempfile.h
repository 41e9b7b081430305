// Uniquely named temporary files in the system's temporary folder, created exclusively.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace platform {

// Creates "<prefix><random><suffix>" in the temporary folder (never an existing file), writes
// `content` and closes it. `executable`: owner-only read/write/execute (0700 on POSIX).
// Returns the full path. Write and close failures are not reported: the file exists anyway.
util::Result<std::string> createTempFile(std::string_view prefix, std::string_view suffix,
                                         std::string_view content, bool executable);

// Deletes a file; a missing file is no error.
void removeFile(const std::string& path);

}  // namespace platform
