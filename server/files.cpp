#include "files.h"

#include <filesystem>

#include "urls.h"
#include "util/text.h"

namespace devserver {

namespace fs = std::filesystem;

namespace {
// True when p lies inside (or is) root; both canonical.
bool inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q)
    if (q == p.end() || *r != *q) return false;
  return true;
}
}  // namespace

util::Result<std::string> resolveStatic(const std::string& root, std::string_view requestPath) {
  auto decoded = percentDecode(requestPath, false);
  if (!decoded) return util::fail("bad path");
  const std::string& path = *decoded;
  if (path.empty() || path[0] != '/') return util::fail("bad path");
  if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos)
    return util::fail("bad path");

  fs::path rel;
  std::size_t pos = 1;
  while (pos <= path.size()) {
    auto slash = path.find('/', pos);
    std::string seg =
        path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    pos = slash == std::string::npos ? path.size() + 1 : slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") return util::fail("bad path");
    rel /= seg;
  }

  std::error_code ec;
  fs::path base = fs::canonical(root, ec);
  if (ec) return util::fail("not found");
  fs::path full = base / rel;
  if (fs::is_directory(full, ec)) full /= "index.html";
  fs::path real = fs::canonical(full, ec);
  if (ec || !inside(base, real) || !fs::is_regular_file(real, ec)) return util::fail("not found");
  return real.string();
}

std::string mimeType(std::string_view path) {
  auto dot = path.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : util::toLowerASCII(path.substr(dot + 1));
  if (ext == "html" || ext == "htm") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "json" || ext == "map") return "application/json";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "ico") return "image/x-icon";
  if (ext == "wasm") return "application/wasm";
  if (ext == "woff2") return "font/woff2";
  if (ext == "txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace devserver
