#include <windows.h>

#include <stdlib.h>

#include "platform/environ.h"
#include "util/text.h"

namespace platform {

// The process environment block, which CreateProcessW hands to children; read as UTF-16.
std::string getEnv(const char* name) {
  std::u16string w = util::toUTF16(name);
  auto* wn = reinterpret_cast<LPCWSTR>(w.c_str());
  std::wstring buf(256, L'\0');
  for (int tries = 0; tries < 4; ++tries) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wn, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";  // unset, or set to nothing
    if (n < buf.size()) {
      return util::fromUTF16(std::u16string_view(reinterpret_cast<const char16_t*>(buf.data()), n));
    }
    buf.assign(n + 1, L'\0');  // n counts the terminator when the buffer was too small
  }
  return "";
}

// Both the process environment block (inherited by CreateProcessW) and the C runtime's copy
// (read by getenv).
void setEnv(const char* name, const char* value) {
  std::u16string n = util::toUTF16(name);
  std::u16string v = util::toUTF16(value);
  SetEnvironmentVariableW(reinterpret_cast<LPCWSTR>(n.c_str()),
                          reinterpret_cast<LPCWSTR>(v.c_str()));
  (void)_wputenv_s(reinterpret_cast<const wchar_t*>(n.c_str()),
                   reinterpret_cast<const wchar_t*>(v.c_str()));
}

// Both the process environment block (inherited by CreateProcessW) and the C runtime's copy.
void unsetEnv(const char* name) {
  std::u16string w = util::toUTF16(name);
  SetEnvironmentVariableW(reinterpret_cast<LPCWSTR>(w.c_str()), nullptr);
  (void)_putenv_s(name, "");
}

}  // namespace platform
