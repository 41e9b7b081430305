// A console program that speaks to its console itself (CONIN$ and CONOUT$), whatever its
// standard handles are: it reports the console's width, echoes one line typed into it with the
// width again, and ends with code 7.
#include <windows.h>

#include <string>

namespace {

HANDLE openConsole(const wchar_t* name) {
  return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, 0, nullptr);
}

std::string width(HANDLE out) {
  CONSOLE_SCREEN_BUFFER_INFO bi{};
  if (!GetConsoleScreenBufferInfo(out, &bi)) return "?";
  return std::to_string(bi.srWindow.Right - bi.srWindow.Left + 1);
}

}  // namespace

int main() {
  HANDLE out = openConsole(L"CONOUT$");
  HANDLE in = openConsole(L"CONIN$");
  if (out == INVALID_HANDLE_VALUE || in == INVALID_HANDLE_VALUE) return 3;
  auto say = [&](const std::string& s) {
    DWORD n = 0;
    WriteFile(out, s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
  };
  say("ready cols=" + width(out) + "\r\n");
  char buf[256];
  DWORD got = 0;
  if (!ReadFile(in, buf, sizeof buf - 1, &got, nullptr)) return 4;
  std::string line(buf, got);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  say("got <" + line + "> cols=" + width(out) + "\r\n");
  return 7;
}
