// Base64 decoding that says where the input went wrong: "illegal base64 data at input byte N",
// with N counted the way the viewer's own codec library counts it. Standard alphabet with
// padding; line ends are skipped.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace tools {

util::Result<std::string> decodeBase64(std::string_view src);
// Standard alphabet with padding, appended to `out` (sized once, no per-byte growth).
void encodeBase64(std::string_view src, std::string& out);
// The same into `out`, which has room for 4 × ceil(size / 3) characters; returns how many.
std::size_t encodeBase64To(std::string_view src, char* out);

}  // namespace tools
