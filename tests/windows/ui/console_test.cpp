// The console under Wine: a child program with a console of its own receives a real Ctrl+C
// through its control handler, and writes UTF-8 through a pipe unchanged.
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

TEST(WinConsole, CtrlCReachesTheHandlerOfAProgramWithAUnicodeName) {
  // The child runs under a name outside the ANSI code page, so that the module path, the
  // conversion to UTF-8 and the redirected output (WriteFile of UTF-8) are all on the way.
  const std::wstring child = besideMe(L"orvane-caf\u00e9-\u65e5\u672c.exe");
  ASSERT_TRUE(CopyFileW(besideMe(L"console_child.exe").c_str(), child.c_str(), FALSE));

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE rd = nullptr, wr = nullptr;
  ASSERT_TRUE(CreatePipe(&rd, &wr, &sa, 0));
  SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdOutput = wr;
  si.hStdError = wr;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = L"\"" + child + L"\"";
  ASSERT_TRUE(CreateProcessW(child.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_NEW_CONSOLE,
                             nullptr, nullptr, &si, &pi));
  CloseHandle(wr);

  std::string out;
  readUntil(rd, "\n", out);
  EXPECT_EQ(out,
            "ready " + util::fromUTF16(reinterpret_cast<const char16_t*>(child.c_str())) + "\n");

  // Ctrl+C on the child's console, sent from inside it.
  FreeConsole();
  ASSERT_TRUE(AttachConsole(pi.dwProcessId));
  SetConsoleCtrlHandler(swallow, TRUE);
  EXPECT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
  bool ended = WaitForSingleObject(pi.hProcess, 10000) == WAIT_OBJECT_0;
  FreeConsole();
  SetConsoleCtrlHandler(swallow, FALSE);
  if (!ended) TerminateProcess(pi.hProcess, 1);
  readUntil(rd, "event\n", out);
  DWORD code = 99;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  CloseHandle(rd);
  DeleteFileW(child.c_str());
  EXPECT_TRUE(ended);
  EXPECT_NE(out.find("\nevent\n"), std::string::npos) << out;
  EXPECT_EQ(code, 0u);
}

}  // namespace
