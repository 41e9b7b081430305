// The desktop thread's Windows half: following the input desktop, and the LocalSystem test.
#include <windows.h>

#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/desktop_backend.h"
#include "util/text.h"

namespace platform {
namespace {

// Touched only on the desktop thread.
HDESK currentDesk = nullptr;
std::string currentName;

// The desktop's name, or an empty text when it cannot be read.
std::string desktopName(HDESK desk) {
  wchar_t buf[256] = {};
  DWORD needed = 0;
  if (!GetUserObjectInformationW(desk, UOI_NAME, buf, sizeof buf, &needed)) return "";
  std::size_t n = 0;
  while (n < 256 && buf[n] != 0) ++n;
  return util::fromUTF16(std::u16string_view(reinterpret_cast<const char16_t*>(buf), n));
}

}  // namespace

void syncInputDesktop() {
  HDESK desk = OpenInputDesktop(0, FALSE, GENERIC_ALL);
  if (!desk) return;  // this account cannot open it: stay where we are
  std::string name = desktopName(desk);
  if (currentDesk && name == currentName) {
    CloseDesktop(desk);
    return;
  }
  if (!SetThreadDesktop(desk)) {
    CloseDesktop(desk);
    return;
  }
  if (currentDesk) CloseDesktop(currentDesk);
  currentDesk = desk;
  currentName = std::move(name);
}

bool isSystemAccount() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  bool system = false;
  if (size > 0) {
    std::vector<unsigned char> buf(size);
    if (GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
      auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
      system = IsWellKnownSid(user->User.Sid, WinLocalSystemSid) != FALSE;
    }
  }
  CloseHandle(token);
  return system;
}

}  // namespace platform
