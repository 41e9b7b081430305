// The system's message text for a Win32 or Winsock error code.
#pragma once

#include <windows.h>

#include <string>

#include "util/text.h"

namespace platform {

inline std::string winErrorText(unsigned long code) {
  wchar_t* msg = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPWSTR>(&msg), 0, nullptr);
  std::string text;
  if (n && msg) {
    text = util::trimSpace(util::fromUTF16(reinterpret_cast<const char16_t*>(msg)));
    LocalFree(msg);
  } else {
    text = "error " + std::to_string(code);
  }
  return text;
}

}  // namespace platform
