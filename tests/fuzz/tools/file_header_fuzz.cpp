// Any bytes as a "file" channel header, and any header name through cleanName: no crash, and
// a cleaned name is never empty, never longer than 120 bytes and holds no path separator.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "session/files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto check = [](std::string_view name) {
    std::string c = session::cleanName(name);
    if (c.empty() || c.size() > 120 || c.find('/') != std::string::npos ||
        c.find('\\') != std::string::npos || c == "." || c == "..")
      __builtin_trap();
  };
  if (auto h = session::parseFileHeader(text)) check(h->name);
  check(text);
  return 0;
}
