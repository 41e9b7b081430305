// The Windows build and its Wine harness: the key table's records are the ones SendInput takes,
// and backends that need nothing but the system (processes, temporary files, the environment)
// work in the test prefix.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/environ.h"
#include "platform/keymap.h"
#include "platform/procs.h"
#include "platform/tempfile.h"
#include "util/text.h"

namespace {

namespace win = platform::win;

TEST(WindowsInputRecords, MatchTheSystemHeaders) {
  static_assert(sizeof(win::mInput) == sizeof(INPUT));
  static_assert(sizeof(win::kInput) == sizeof(INPUT));
  static_assert(offsetof(win::mInput, Mi) == offsetof(INPUT, mi));
  static_assert(offsetof(win::kInput, Ki) == offsetof(INPUT, ki));
  EXPECT_EQ(win::kInputMouse, static_cast<std::uint32_t>(INPUT_MOUSE));
  EXPECT_EQ(win::kInputKeyboard, static_cast<std::uint32_t>(INPUT_KEYBOARD));
  EXPECT_EQ(win::kMouseEventAbsolute | win::kMouseEventVirtualDesk | win::kMouseEventMove,
            static_cast<std::uint32_t>(MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK |
                                       MOUSEEVENTF_MOVE));
  EXPECT_EQ(win::kMouseEventHWheel, static_cast<std::uint32_t>(MOUSEEVENTF_HWHEEL));
  EXPECT_EQ(
      win::kKeyEventExtendedKey | win::kKeyEventKeyUp | win::kKeyEventUnicode,
      static_cast<std::uint32_t>(KEYEVENTF_EXTENDEDKEY | KEYEVENTF_KEYUP | KEYEVENTF_UNICODE));
}

TEST(WindowsInputRecords, SendInputTakesThem) {
  // A relative move by nothing: accepted only with the record size of this system.
  win::mInput rec;
  rec.Mi.Flags = win::kMouseEventMove;
  SetLastError(0);
  EXPECT_EQ(SendInput(1, reinterpret_cast<INPUT*>(&rec), sizeof(rec)), 1u) << GetLastError();
  EXPECT_EQ(SendInput(1, reinterpret_cast<INPUT*>(&rec), 28), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(WindowsProcesses, SnapshotHoldsThisProgram) {
  auto procs = platform::processSnapshot();
  ASSERT_TRUE(procs.ok()) << procs.error().text();
  bool found = false;
  for (const auto& p : *procs) {
    if (p.pid != static_cast<std::int64_t>(GetCurrentProcessId())) continue;
    found = true;
    EXPECT_EQ(util::toLowerASCII(p.name), "windows_harness_test.exe");
  }
  EXPECT_TRUE(found);
  EXPECT_GT(platform::procTimes(GetCurrentProcessId()).mem, 0);
}

TEST(WindowsTempFiles, CreatedWithContentAndRemoved) {
  auto path = platform::createTempFile("orvane-harness-", ".cmd", "echo hi\r\n", true);
  ASSERT_TRUE(path.ok()) << path.error().text();
  std::u16string w = util::toUTF16(*path);
  auto wp = reinterpret_cast<LPCWSTR>(w.c_str());
  HANDLE h = CreateFileW(wp, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char buf[64];
  DWORD got = 0;
  ReadFile(h, buf, sizeof(buf), &got, nullptr);
  CloseHandle(h);
  EXPECT_EQ(std::string(buf, got), "echo hi\r\n");
  EXPECT_NE(path->find("orvane-harness-"), std::string::npos);
  platform::removeFile(*path);
  EXPECT_EQ(GetFileAttributesW(wp), INVALID_FILE_ATTRIBUTES);
}

TEST(WindowsEnvironment, SetAndUnsetReachBothCopies) {
  platform::setEnv("ORVANE_HARNESS_VAR", "caf\xC3\xA9");
  wchar_t buf[16];
  ASSERT_EQ(GetEnvironmentVariableW(L"ORVANE_HARNESS_VAR", buf, 16), 4u);
  EXPECT_EQ(std::wstring(buf), L"caf\u00e9");
  const wchar_t* crt = _wgetenv(L"ORVANE_HARNESS_VAR");
  ASSERT_NE(crt, nullptr);
  EXPECT_EQ(std::wstring(crt), L"caf\u00e9");
  platform::unsetEnv("ORVANE_HARNESS_VAR");
  EXPECT_EQ(GetEnvironmentVariableW(L"ORVANE_HARNESS_VAR", buf, 16), 0u);
  EXPECT_EQ(_wgetenv(L"ORVANE_HARNESS_VAR"), nullptr);
}

}  // namespace
