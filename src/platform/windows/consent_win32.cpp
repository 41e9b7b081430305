// The consent question on Windows: MessageBoxW with no owner window. It blocks the calling task
// until the person answers.
#include <windows.h>

#include <optional>
#include <string>

#include "platform/consent.h"
#include "util/text.h"

namespace platform {
namespace {

// A text holding a NUL character cannot be passed whole: it is passed as no text.
std::optional<std::u16string> wide(const std::string& s) {
  if (s.find('\0') != std::string::npos) return std::nullopt;
  return util::toUTF16(s);
}

LPCWSTR ptr(const std::optional<std::u16string>& w) {
  return w ? reinterpret_cast<LPCWSTR>(w->c_str()) : nullptr;
}

}  // namespace

int messageBox(const std::string& title, const std::string& text, unsigned flags) {
  auto t = wide(title);
  auto m = wide(text);
  return MessageBoxW(nullptr, ptr(m), ptr(t), flags);
}

}  // namespace platform
