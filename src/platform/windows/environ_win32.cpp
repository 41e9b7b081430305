#include <windows.h>

#include <stdlib.h>

#include "platform/environ.h"
#include "util/text.h"

namespace platform {

// Both the process environment block (inherited by CreateProcessW) and the C runtime's copy.
void unsetEnv(const char* name) {
  std::u16string w = util::toUTF16(name);
  SetEnvironmentVariableW(reinterpret_cast<LPCWSTR>(w.c_str()), nullptr);
  (void)_putenv_s(name, "");
}

}  // namespace platform
