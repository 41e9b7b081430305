// The console under Wine: a child program with a console of its own receives a real Ctrl+C
// through its control handler, titles its console, and writes Unicode text both to its console
// (as UTF-16) and through a pipe (as UTF-8).
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "util/text.h"

namespace {

std::wstring besideMe(const std::wstring& file) {
  wchar_t buf[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, buf, MAX_PATH);
  std::wstring p = buf;
  return p.substr(0, p.find_last_of(L'\\') + 1) + file;
}

BOOL WINAPI swallow(DWORD) { return TRUE; }  // the test itself ignores the event it sends

// Reads from the pipe until `want` has arrived or the pipe ends.
std::string readUntil(HANDLE pipe, const std::string& want, std::string& got) {
  char buf[512];
  DWORD n = 0;
  while (got.find(want) == std::string::npos && ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n)
    got.append(buf, n);
  return got;
}

struct Child {
  PROCESS_INFORMATION pi{};
  HANDLE out = nullptr;  // the read end of its standard output, when redirected
};

// Starts the child under `exe` with a console of its own; its output goes to a pipe or, with
// `redirect` false, to that console.
Child start(const std::wstring& exe, bool redirect) {
  Child c;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE wr = nullptr;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  if (redirect) {
    if (!CreatePipe(&c.out, &wr, &sa, 0)) return c;
    SetHandleInformation(c.out, HANDLE_FLAG_INHERIT, 0);
    si.dwFlags |= STARTF_USESTDHANDLES;
    si.hStdOutput = wr;
    si.hStdError = wr;
  }
  std::wstring cmd = L"\"" + exe + L"\"";
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, redirect, CREATE_NEW_CONSOLE,
                      nullptr, nullptr, &si, &c.pi))
    c.pi = PROCESS_INFORMATION{};
  if (wr) CloseHandle(wr);
  return c;
}

// The text on the attached console's screen, line ends trimmed.
std::wstring screenText() {
  HANDLE con = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  std::wstring out;
  if (con != INVALID_HANDLE_VALUE && GetConsoleScreenBufferInfo(con, &info)) {
    std::wstring row(static_cast<std::size_t>(info.dwSize.X), L' ');
    for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
      DWORD n = 0;
      ReadConsoleOutputCharacterW(con, row.data(), static_cast<DWORD>(row.size()), COORD{0, y}, &n);
      std::wstring line = row.substr(0, n);
      line.erase(line.find_last_not_of(L' ') + 1);
      out += line + L"\n";
    }
  }
  if (con != INVALID_HANDLE_VALUE) CloseHandle(con);
  return out;
}

std::string utf8(const std::wstring& w) {
  return util::fromUTF16(
      std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

TEST(WinConsole, CtrlCReachesTheHandlerAndUnicodeReachesConsoleAndPipe) {
  // The child runs under a name outside the ANSI code page, so that the module path and its
  // conversion to UTF-8 and back are on the way.
  const std::wstring exe = besideMe(L"orvane-caf\u00e9-\u65e5\u672c.exe");
  ASSERT_TRUE(CopyFileW(besideMe(L"console_child.exe").c_str(), exe.c_str(), FALSE));
  const std::string ready = "ready " + utf8(exe) + "\ntitled\n";

  for (bool redirect : {true, false}) {
    SCOPED_TRACE(redirect ? "output to a pipe" : "output to the console");
    Child c = start(exe, redirect);
    ASSERT_TRUE(c.pi.hProcess);
    std::string out;
    if (redirect) {
      readUntil(c.out, "titled\n", out);
      EXPECT_EQ(out, ready);
    }
    // Attached to the child's console: its title, code page and screen, then Ctrl+C on it.
    FreeConsole();
    bool attached = false;
    for (int i = 0; i < 100 && !(attached = AttachConsole(c.pi.dwProcessId)); ++i) Sleep(20);
    ASSERT_TRUE(attached);
    SetConsoleCtrlHandler(swallow, TRUE);
    if (!redirect) {
      std::wstring screen;
      for (int i = 0; i < 250 && screen.find(L"titled") == std::wstring::npos; ++i) {
        Sleep(20);
        screen = screenText();
      }
      EXPECT_NE(utf8(screen).find(ready), std::string::npos) << utf8(screen);
    }
    wchar_t title[256] = {};
    GetConsoleTitleW(title, 256);
    EXPECT_EQ(std::wstring(title), L"Caf\u00e9 Support \u2014 \u65e5\u672c");
    EXPECT_EQ(GetConsoleOutputCP(), 65001u);
    EXPECT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
    bool ended = WaitForSingleObject(c.pi.hProcess, 10000) == WAIT_OBJECT_0;
    if (!redirect && ended) {
      EXPECT_NE(utf8(screenText()).find(ready + "event\n"), std::string::npos);
    }
    FreeConsole();
    SetConsoleCtrlHandler(swallow, FALSE);
    if (!ended) TerminateProcess(c.pi.hProcess, 1);
    if (redirect) {
      readUntil(c.out, "event\n", out);
      EXPECT_EQ(out, ready + "event\n");
      CloseHandle(c.out);
    }
    DWORD code = 99;
    GetExitCodeProcess(c.pi.hProcess, &code);
    CloseHandle(c.pi.hProcess);
    CloseHandle(c.pi.hThread);
    EXPECT_TRUE(ended);
    EXPECT_EQ(code, 0u);  // the handler took the event: the process was not ended by it
  }
  DeleteFileW(exe.c_str());
}

// Log-off and shut-down reach a console program that loads user32 only as window messages: a
// hidden top-level window of its own takes them to the same stop path as Ctrl+C.
TEST(WinConsole, EndOfSessionReachesTheStopPath) {
  Child c = start(besideMe(L"console_child.exe"), true);
  ASSERT_TRUE(c.pi.hProcess);
  struct Ends {  // a child left running would hold the test's own output open
    Child& c;
    ~Ends() {
      if (WaitForSingleObject(c.pi.hProcess, 0) != WAIT_OBJECT_0)
        TerminateProcess(c.pi.hProcess, 1);
      CloseHandle(c.out);
      CloseHandle(c.pi.hProcess);
      CloseHandle(c.pi.hThread);
    }
  } ends{c};
  std::string out;
  readUntil(c.out, "titled\n", out);
  HWND w = nullptr;
  for (HWND at = nullptr; (at = FindWindowExW(nullptr, at, L"OrvaneEndSession", nullptr));) {
    DWORD pid = 0;
    GetWindowThreadProcessId(at, &pid);
    if (pid == c.pi.dwProcessId) w = at;
  }
  ASSERT_TRUE(w);
  EXPECT_FALSE(IsWindowVisible(w));
  DWORD_PTR answer = 0;
  ASSERT_TRUE(
      SendMessageTimeoutW(w, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK, 5000, &answer));
  EXPECT_EQ(answer, TRUE);  // the session may end
  // Returns once the child has stopped: the system may end it as soon as this is answered. A
  // child whose main thread ends the program before the window thread's answer is back ends the
  // call too (it then fails), which is as good an answer: the stop path has run.
  const bool answered =
      SendMessageTimeoutW(w, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_BLOCK, 10000, &answer);
  ASSERT_TRUE(answered || WaitForSingleObject(c.pi.hProcess, 10000) == WAIT_OBJECT_0);
  readUntil(c.out, "event\n", out);
  EXPECT_NE(out.find("titled\nevent\n"), std::string::npos) << out;
  ASSERT_EQ(WaitForSingleObject(c.pi.hProcess, 10000), WAIT_OBJECT_0);
  DWORD code = 99;
  GetExitCodeProcess(c.pi.hProcess, &code);
  EXPECT_EQ(code, 0u);
}

}  // namespace
