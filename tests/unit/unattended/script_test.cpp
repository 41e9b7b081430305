// Script-task logic that needs no child process: the limit rule, the output collector and
// the Windows script files as data.
#include <gtest/gtest.h>

#include "tools/script.h"

using namespace std::chrono_literals;

TEST(ScriptLimit, Rule) {
  struct Case {
    std::int64_t timeout;
    std::chrono::seconds want;
  } cases[] = {{0, 600s},         {-5, 600s},    {3601, 600s}, {INT64_MAX, 600s},
               {INT64_MIN, 600s}, {3600, 3600s}, {1, 1s},      {30, 30s}};
  for (const auto& c : cases) EXPECT_EQ(tools::scriptLimit(c.timeout), c.want) << c.timeout;
}

TEST(CapBuf, Truncation) {
  const std::string marker = "\n\xE2\x80\xA6 output truncated \xE2\x80\xA6";
  ASSERT_EQ(tools::capBuf::kMarker.size(), 25u);
  ASSERT_EQ(tools::capBuf::kMarker, marker);
  {
    tools::capBuf c;
    EXPECT_EQ(c.Write(std::string(70000, 'a')), 70000u);
    EXPECT_EQ(c.b, std::string(65536, 'a') + marker);
    EXPECT_EQ(c.Write("more"), 4u);
    EXPECT_EQ(c.b.size(), 65536u + 25u);
  }
  {
    // Exactly full at the end of a write: later output is dropped without a marker.
    tools::capBuf c;
    EXPECT_EQ(c.Write(std::string(65000, 'a')), 65000u);
    EXPECT_EQ(c.Write(std::string(536, 'b')), 536u);
    EXPECT_EQ(c.Write("more"), 4u);
    EXPECT_EQ(c.b, std::string(65000, 'a') + std::string(536, 'b'));
  }
  {
    tools::capBuf c;
    c.Write(std::string(65530, 'a'));
    c.Write("0123456789");
    EXPECT_EQ(c.b, std::string(65530, 'a') + "012345" + marker);
  }
  {
    tools::capBuf c;
    c.max = 4;
    EXPECT_EQ(c.Write(""), 0u);
    c.Write("abcd");
    c.Write("e");
    EXPECT_EQ(c.b, "abcd");
  }
}

TEST(ScriptFiles, WindowsContentsAndArguments) {
  auto cmd = tools::windowsScriptKind("cmd", "echo hi\nver\r\nexit /b 3");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->suffix, ".cmd");
  EXPECT_EQ(cmd->content, "@echo off\r\nchcp 65001>nul\r\necho hi\r\nver\r\r\nexit /b 3");
  EXPECT_EQ(cmd->args, (std::vector<std::string>{"cmd.exe", "/Q", "/C"}));

  auto ps = tools::windowsScriptKind("powershell", "Write-Output \"hi\"\n");
  ASSERT_TRUE(ps);
  EXPECT_EQ(ps->suffix, ".ps1");
  EXPECT_EQ(ps->content, "\xEF\xBB\xBFWrite-Output \"hi\"\n");
  EXPECT_EQ(ps->args,
            (std::vector<std::string>{"powershell.exe", "-NoLogo", "-NoProfile", "-NonInteractive",
                                      "-ExecutionPolicy", "Bypass", "-File"}));

  for (const char* s : {"", "bash", "sh", "CMD", "PowerShell", "pwsh"})
    EXPECT_FALSE(tools::windowsScriptKind(s, "x")) << s;
  for (const char* s : {"", "cmd", "powershell", "Bash", "zsh"})
    EXPECT_FALSE(tools::posixScriptKind(s, "x")) << s;
  auto sh = tools::posixScriptKind("sh", "echo hi\r\n");
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->content, "echo hi\r\n");
  EXPECT_TRUE(sh->executable);
}

TEST(ScriptFiles, WindowsCommandLineQuoting) {
  auto line = [](std::vector<std::string> a) { return tools::windowsCommandLine(a); };
  EXPECT_EQ(line({"cmd.exe", "/Q", "/C", "C:\\Temp\\orvane-task-1.cmd"}),
            "cmd.exe /Q /C C:\\Temp\\orvane-task-1.cmd");
  EXPECT_EQ(line({"cmd.exe", "C:\\Users\\A B\\AppData\\Local\\Temp\\orvane-task-1.cmd"}),
            "cmd.exe \"C:\\Users\\A B\\AppData\\Local\\Temp\\orvane-task-1.cmd\"");
  EXPECT_EQ(line({"a", ""}), "a \"\"");
  EXPECT_EQ(line({"say \"hi\""}), "\"say \\\"hi\\\"\"");
  EXPECT_EQ(line({"C:\\dir with space\\"}), "\"C:\\dir with space\\\\\"");
  EXPECT_EQ(line({"a\\\\\"b"}), "a\\\\\\\\\\\"b");
}
