// SendSAS from sas.dll, loaded from the system directory once per process; null when the
// library or the function is missing.
#pragma once

#include <windows.h>

namespace platform::win {

using SendSASFn = void(WINAPI*)(BOOL);

inline SendSASFn sendSAS() {
  static SendSASFn fn = [] {
    HMODULE lib = LoadLibraryExW(L"sas.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!lib) return SendSASFn(nullptr);
    return reinterpret_cast<SendSASFn>(reinterpret_cast<void*>(GetProcAddress(lib, "SendSAS")));
  }();
  return fn;
}

}  // namespace platform::win
