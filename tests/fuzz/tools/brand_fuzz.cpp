// Any bytes as the server's brand answer: decoding never crashes, and nothing of it reaches the
// terminal or the consent dialog as a control character: the banner, the window title and the
// branded warning are valid UTF-8 whose only control is the line feed (and the title has none).
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/brand.h"
#include "app/console.h"
#include "util/text.h"

namespace {

void check(const std::string& s, bool lineFeeds) {
  if (!util::isValidUTF8(s)) __builtin_trap();
  for (std::size_t i = 0; i < s.size();) {
    char32_t r = util::decodeRune(s, i);
    bool control = r < 0x20 || (r >= 0x7F && r <= 0x9F) || (r >= 0x202A && r <= 0x202E) ||
                   (r >= 0x2066 && r <= 0x2069);
    if (control && !(lineFeeds && r == '\n')) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  app::BrandInfo b = app::decodeBrand(body);
  check(app::ConsoleUI::bannerText(b), true);
  check(app::ConsoleUI::windowTitle(b), false);
  if (!b.Name.empty()) check(app::brandedName(b.Name, "Mallory"), true);
  return 0;
}
