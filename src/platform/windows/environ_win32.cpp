#include <windows.h>

#include <stdlib.h>

#include "platform/environ.h"
#include "util/text.h"

namespace platform {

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
