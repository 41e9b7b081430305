// The person at the Wine desktop, for the end-to-end tests: waits for a message box (dialog class
// "#32770") with the given title, prints its text, and answers it with one of its buttons.
//
//   orvane-e2e-dialog.exe TITLE_HEX yes|no|none [TIMEOUT_MS]
//
// TITLE_HEX is the title's UTF-8 bytes in hexadecimal, so that no code page of the command line
// can change it. "none" only reports the box. Output (UTF-8): "text: <the box's text>" on one
// line (line feeds as "\n"), then "answered: yes|no". Exit status: 0 when answered, 1 when no
// such box appeared in time, 2 for a bad command line, 3 when the button is missing.
#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

std::wstring fromUTF8(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string toUTF8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

bool unhex(const char* h, std::string& out) {
  std::string s(h);
  if (s.size() % 2) return false;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    char* end = nullptr;
    std::string byte = s.substr(i, 2);
    long v = std::strtol(byte.c_str(), &end, 16);
    if (*end != '\0') return false;
    out.push_back(static_cast<char>(v));
  }
  return true;
}

void out(const std::string& s) {
  DWORD n = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
}

std::wstring textOf(HWND w) {
  wchar_t buf[4096];
  int n = GetWindowTextW(w, buf, 4096);
  return std::wstring(buf, static_cast<std::size_t>(n > 0 ? n : 0));
}

// The message box's text is its static control with the id 0xFFFF.
std::wstring boxText(HWND box) {
  HWND st = GetDlgItem(box, 0xFFFF);
  return st ? textOf(st) : std::wstring();
}

}  // namespace

int main(int argc, char** argv) {
  std::string title;
  if (argc < 3 || !unhex(argv[1], title)) {
    out("usage: orvane-e2e-dialog.exe TITLE_HEX yes|no|none [TIMEOUT_MS]\n");
    return 2;
  }
  std::string how = argv[2];
  if (how != "yes" && how != "no" && how != "none") return 2;
  DWORD timeout = argc > 3 ? static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10)) : 20000;

  std::wstring wtitle = fromUTF8(title);
  HWND box = nullptr;
  DWORD start = GetTickCount();
  while (!(box = FindWindowW(L"#32770", wtitle.c_str()))) {
    if (GetTickCount() - start > timeout) {
      out("no dialog\n");
      return 1;
    }
    Sleep(50);
  }
  // The box exists before its controls and text are in place: wait until it is shown whole.
  std::wstring wtext;
  for (DWORD shown = GetTickCount(); GetTickCount() - shown < 10000; Sleep(50)) {
    wtext = boxText(box);
    if (!wtext.empty() && IsWindowVisible(box) && GetDlgItem(box, IDNO)) break;
  }
  Sleep(100);
  std::string text = toUTF8(boxText(box));
  std::string line;
  for (char c : text) {
    if (c == '\r') continue;
    line += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  out("text: " + line + "\n");
  if (how == "none") return 0;
  HWND button = GetDlgItem(box, how == "yes" ? IDYES : IDNO);
  if (!button) {
    out("no button\n");
    return 3;
  }
  SendMessageW(button, BM_CLICK, 0, 0);
  out("answered: " + how + "\n");
  return 0;
}
