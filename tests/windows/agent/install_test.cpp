// The installed agent's place and policy, under Wine: the access list its folder gets (recorded
// through a scripted setter, since Wine keeps no access lists on files), the copy of the program
// and its removal, and the secure-attention-sequence policy with what uninstall restores.
#include <windows.h>
// After windows.h:
#include <sddl.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/windows/agent_install_win32.h"
#include "util/text.h"

namespace {

std::wstring wide(const std::string& s) {
  std::u16string u = util::toUTF16(s);
  return std::wstring(u.begin(), u.end());
}
std::string narrow(const std::wstring& w) {
  return util::fromUTF16(std::u16string(w.begin(), w.end()));
}
bool exists(const std::wstring& p) {
  return GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A fresh folder below the temporary folder.
std::wstring tempFolder(const wchar_t* name) {
  wchar_t base[MAX_PATH];
  GetTempPathW(MAX_PATH, base);
  std::wstring dir = std::wstring(base) + L"orvane-install-" + name;
  CreateDirectoryW(dir.c_str(), nullptr);
  return dir;
}

// What the scripted setter was given: the flags, the owner and the list's entries in SDDL.
struct Recorded {
  int calls = 0;
  std::wstring path;
  SECURITY_INFORMATION what = 0;
  std::string owner;
  std::vector<std::pair<std::string, ACCESS_ALLOWED_ACE>> aces;
  DWORD answer = ERROR_SUCCESS;
} recorded;

std::string sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!sid || !ConvertSidToStringSidW(sid, &text)) return "";
  std::string out = narrow(text);
  LocalFree(text);
  return out;
}

DWORD WINAPI recordSecurity(LPWSTR path, SE_OBJECT_TYPE, SECURITY_INFORMATION what, PSID owner,
                            PSID, PACL dacl, PACL) {
  recorded.calls++;
  recorded.path = path;
  recorded.what = what;
  recorded.owner = sidText(owner);
  for (WORD i = 0; dacl && i < dacl->AceCount; i++) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    if (GetAce(dacl, i, reinterpret_cast<void**>(&ace)))
      recorded.aces.emplace_back(sidText(&ace->SidStart), *ace);
  }
  return recorded.answer;
}

constexpr DWORD kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                               FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                               WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
const std::string kSystem = "S-1-5-18", kAdmins = "S-1-5-32-544", kUsers = "S-1-5-32-545";

TEST(AgentInstall, FolderGetsAProtectedListThatOnlySystemAndAdministratorsMayChange) {
  // Made before us, open to everybody.
  std::wstring dir = tempFolder(L"acl");
  recorded = {};
  ASSERT_TRUE(platform::protectAgentFolder(narrow(dir), recordSecurity));
  ASSERT_EQ(recorded.calls, 1);
  EXPECT_EQ(recorded.path, dir);
  // The owner and the list, the list protected: nothing inherited from above stays.
  EXPECT_EQ(
      recorded.what & (OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                       PROTECTED_DACL_SECURITY_INFORMATION),
      static_cast<SECURITY_INFORMATION>(OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                        PROTECTED_DACL_SECURITY_INFORMATION));
  EXPECT_EQ(recorded.owner, kAdmins);
  bool usersRead = false;
  for (auto& [sid, ace] : recorded.aces) {
    ASSERT_EQ(ace.Header.AceType, ACCESS_ALLOWED_ACE_TYPE) << sid;
    // Every entry reaches the files and folders inside.
    EXPECT_EQ(ace.Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
              OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)
        << sid;
    if (ace.Mask & kWriteRights) {
      EXPECT_TRUE(sid == kSystem || sid == kAdmins) << sid;
    }
    if (sid == kUsers) usersRead = (ace.Mask & FILE_GENERIC_EXECUTE) == FILE_GENERIC_EXECUTE;
  }
  EXPECT_TRUE(usersRead);

  // The setter's failure is the install's.
  recorded = {};
  recorded.answer = ERROR_ACCESS_DENIED;
  auto denied = platform::protectAgentFolder(narrow(dir), recordSecurity);
  EXPECT_FALSE(denied);

  // A file where the folder should be is refused before anything is changed.
  std::wstring file = dir + L"\\not-a-folder";
  CloseHandle(CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  recorded = {};
  auto refused = platform::protectAgentFolder(narrow(file), recordSecurity);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("is not a folder"), std::string::npos)
      << refused.error().text();
  EXPECT_EQ(recorded.calls, 0);
  DeleteFileW(file.c_str());
  RemoveDirectoryW(dir.c_str());
}

TEST(AgentInstall, ProgramIsCopiedReplacedAndRemoved) {
  std::wstring dir = tempFolder(L"copy");
  std::wstring source = dir + L"-source.exe";
  auto write = [](const std::wstring& path, const char* text) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD n = 0;
    WriteFile(h, text, static_cast<DWORD>(strlen(text)), &n, nullptr);
    CloseHandle(h);
  };
  auto read = [](const std::wstring& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    char buf[64];
    DWORD n = 0;
    ReadFile(h, buf, sizeof buf, &n, nullptr);
    CloseHandle(h);
    return std::string(buf, n);
  };
  const std::wstring target = dir + L"\\orvane-agent.exe";
  for (const char* version : {"first", "second"}) {
    write(source, version);
    auto copied = platform::copyAgentProgram(narrow(source), narrow(dir));
    ASSERT_TRUE(copied) << copied.error().text();
    EXPECT_EQ(wide(*copied), target);
    EXPECT_EQ(read(target), version);
    EXPECT_FALSE(exists(target + L".new"));
  }
  // Install started from the installed copy: nothing to copy.
  auto self = platform::copyAgentProgram(narrow(target), narrow(dir));
  ASSERT_TRUE(self) << self.error().text();
  EXPECT_EQ(read(target), "second");

  // A program that still runs is renamed aside (a running image cannot be replaced) and left to
  // the next start of Windows.
  {
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    std::wstring cmd = std::wstring(system) + L"\\cmd.exe";
    ASSERT_TRUE(platform::copyAgentProgram(narrow(cmd), narrow(dir)));
    // cmd.exe reading a pipe that stays open: it runs until the pipe closes.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE rd = nullptr, wr = nullptr;
    ASSERT_TRUE(CreatePipe(&rd, &wr, &sa, 0));
    SetHandleInformation(wr, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = rd;
    PROCESS_INFORMATION pi{};
    std::wstring line = L"\"" + target + L"\" /q";
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &si, &pi));
    CloseHandle(rd);
    write(source, "third");
    auto replaced = platform::copyAgentProgram(narrow(source), narrow(dir));
    CloseHandle(wr);
    WaitForSingleObject(pi.hProcess, 10000);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    ASSERT_TRUE(replaced) << replaced.error().text();
    EXPECT_EQ(read(target), "third");
    DeleteFileW((target + L".old").c_str());
  }

  // Removed with its folder; a folder holding files of somebody else's stays.
  std::wstring other = dir + L"\\notes.txt";
  write(other, "keep");
  bool deferred = true;
  ASSERT_TRUE(platform::removeAgentProgram(narrow(dir), &deferred, std::chrono::milliseconds(0)));
  EXPECT_FALSE(deferred);
  EXPECT_FALSE(exists(target));
  EXPECT_TRUE(exists(other));
  DeleteFileW(other.c_str());
  ASSERT_TRUE(platform::copyAgentProgram(narrow(source), narrow(dir)));
  ASSERT_TRUE(platform::removeAgentProgram(narrow(dir), &deferred, std::chrono::milliseconds(0)));
  EXPECT_FALSE(exists(dir));
  // Nothing installed: nothing to do.
  ASSERT_TRUE(platform::removeAgentProgram(narrow(dir), &deferred, std::chrono::milliseconds(0)));

  // A program still in use is left to the next start of Windows, with its folder.
  dir = tempFolder(L"busy");
  ASSERT_TRUE(platform::copyAgentProgram(narrow(source), narrow(dir)));
  HANDLE busy = CreateFileW((dir + L"\\orvane-agent.exe").c_str(), GENERIC_READ, FILE_SHARE_READ,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(busy, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(platform::removeAgentProgram(narrow(dir), &deferred, std::chrono::milliseconds(0)));
  CloseHandle(busy);
  EXPECT_TRUE(deferred);
  wchar_t pending[32768];
  DWORD bytes = sizeof pending;
  ASSERT_EQ(
      RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                   L"PendingFileRenameOperations", RRF_RT_REG_MULTI_SZ, nullptr, pending, &bytes),
      ERROR_SUCCESS);
  std::wstring all(pending, bytes / sizeof(wchar_t));
  EXPECT_NE(all.find(dir + L"\\orvane-agent.exe"), std::wstring::npos) << narrow(all);
  DeleteFileW(source.c_str());
}

const wchar_t* kPolicyKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";

std::optional<DWORD> sasPolicy() {
  DWORD v = 0, bytes = sizeof v;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kPolicyKey, L"SoftwareSASGeneration",
                   RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6464KEY, nullptr, &v, &bytes) != ERROR_SUCCESS)
    return std::nullopt;
  return v;
}
void setSasPolicy(std::optional<DWORD> v) {
  HKEY key = nullptr;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPolicyKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY,
                  nullptr, &key, nullptr);
  if (v)
    RegSetValueExW(key, L"SoftwareSASGeneration", 0, REG_DWORD, reinterpret_cast<BYTE*>(&*v),
                   sizeof *v);
  else
    RegDeleteValueW(key, L"SoftwareSASGeneration");
  RegCloseKey(key);
}

TEST(AgentInstall, ServicesMayGenerateTheSequenceUntilUninstallRestoresThePolicy) {
  struct Case {
    std::optional<DWORD> before;
    DWORD installed;
  };
  // 0: nobody, 1: services, 2: ease-of-access programs, 3: both.
  const Case cases[] = {{std::nullopt, 1}, {0, 1}, {1, 1}, {2, 3}, {3, 3}};
  for (const Case& c : cases) {
    setSasPolicy(c.before);
    ASSERT_TRUE(platform::allowServiceSAS());
    EXPECT_EQ(sasPolicy(), c.installed);
    // Installed again: the first finding is what is restored.
    ASSERT_TRUE(platform::allowServiceSAS());
    ASSERT_TRUE(platform::restoreServiceSAS());
    EXPECT_EQ(sasPolicy(), c.before) << (c.before ? *c.before : -1);
    // Restoring twice, or without an installation, changes nothing.
    setSasPolicy(2);
    ASSERT_TRUE(platform::restoreServiceSAS());
    EXPECT_EQ(sasPolicy(), 2u);
  }
  setSasPolicy(std::nullopt);
}

}  // namespace
