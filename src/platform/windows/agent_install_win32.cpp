// The installed agent's folder under Program Files with its protected access list, the copy of
// the program into it, its removal, and the secure-attention-sequence policy.
#include <windows.h>
// After windows.h:
#include <sddl.h>
#include <shlobj.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "platform/windows/agent_install_win32.h"
#include "platform/windows/syserr_text.h"
#include "util/text.h"

namespace platform {
namespace {

// Protected, inherited by files and subfolders: full control for LocalSystem and the
// Administrators group, read and run (FILE_GENERIC_READ | FILE_GENERIC_EXECUTE) for Users.
constexpr const wchar_t* kFolderSddl =
    L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
constexpr const wchar_t* kPolicyKey =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
constexpr const wchar_t* kSasValue = L"SoftwareSASGeneration";
// Where the value found before installation is kept, and the mark for "there was none".
constexpr const wchar_t* kVendorKey = L"SOFTWARE\\Orvane";
constexpr const wchar_t* kSasBefore = L"SoftwareSASGenerationBefore";
constexpr DWORD kWasAbsent = 0xffffffff;
constexpr const wchar_t* kUpgradeMark = L"UpgradeInProgress";
// SoftwareSASGeneration: bit 0 lets services generate the sequence, bit 1 ease-of-access
// programs.
constexpr DWORD kServices = 1;
constexpr REGSAM kView = KEY_WOW64_64KEY;

std::wstring wide(const std::string& s) {
  std::u16string w = util::toUTF16(s);
  return std::wstring(w.begin(), w.end());
}
std::string narrow(const std::wstring& s) {
  return util::fromUTF16(std::u16string(s.begin(), s.end()));
}
util::Failure winFail(const std::string& step, DWORD code) {
  return util::fail(step + ": " + winErrorText(code));
}

std::wstring fullPath(const std::wstring& p) {
  DWORD n = GetFullPathNameW(p.c_str(), 0, nullptr, nullptr);
  if (n == 0) return p;
  std::wstring out(n, L'\0');
  n = GetFullPathNameW(p.c_str(), n, out.data(), nullptr);
  out.resize(n);
  return out;
}

bool samePath(const std::wstring& a, const std::wstring& b) {
  std::wstring fa = fullPath(a), fb = fullPath(b);
  return CompareStringOrdinal(fa.c_str(), static_cast<int>(fa.size()), fb.c_str(),
                              static_cast<int>(fb.size()), TRUE) == CSTR_EQUAL;
}

struct Key {
  HKEY h = nullptr;
  ~Key() {
    if (h) RegCloseKey(h);
  }
};

// The DWORD `name` of `key`, if there is one.
util::Result<std::optional<DWORD>> readDword(HKEY key, const wchar_t* name) {
  DWORD v = 0, bytes = sizeof v;
  LSTATUS st = RegGetValueW(key, nullptr, name, RRF_RT_REG_DWORD, nullptr, &v, &bytes);
  if (st == ERROR_FILE_NOT_FOUND) return std::optional<DWORD>();
  if (st != ERROR_SUCCESS) return winFail("policy", static_cast<DWORD>(st));
  return std::optional<DWORD>(v);
}

util::Status writeDword(HKEY key, const wchar_t* name, DWORD v) {
  LSTATUS st = RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  if (st != ERROR_SUCCESS) return winFail("policy", static_cast<DWORD>(st));
  return util::ok();
}

util::Status openKey(const wchar_t* path, Key& key) {
  LSTATUS st = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_QUERY_VALUE | KEY_SET_VALUE | kView, nullptr, &key.h, nullptr);
  if (st != ERROR_SUCCESS) return winFail("policy", static_cast<DWORD>(st));
  return util::ok();
}

}  // namespace

util::Result<std::string> agentInstallFolder() {
  PWSTR path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramFiles, KF_FLAG_DEFAULT, nullptr, &path);
  std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> owner(path, &CoTaskMemFree);
  if (FAILED(hr)) return winFail("program folder", static_cast<DWORD>(hr));
  return narrow(std::wstring(path) + L"\\Orvane");
}

util::Status protectAgentFolder(const std::string& folder, SetSecurityFn setSecurity) {
  std::wstring dir = wide(folder);
  if (!CreateDirectoryW(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return winFail("program folder", GetLastError());
  // A folder made before us is checked first: a link would hand the access list (and the
  // program) to wherever it points.
  DWORD attrs = GetFileAttributesW(dir.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return winFail("program folder", GetLastError());
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT)
    return util::fail("program folder: " + folder + " is a link");
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY))
    return util::fail("program folder: " + folder + " is not a folder");
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kFolderSddl, SDDL_REVISION_1, &sd,
                                                            nullptr))
    return winFail("program folder", GetLastError());
  std::unique_ptr<void, decltype(&LocalFree)> sdOwner(sd, &LocalFree);
  PSID owner = nullptr;
  PACL dacl = nullptr;
  BOOL defaulted = FALSE, present = FALSE;
  if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted) ||
      !GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted))
    return winFail("program folder", GetLastError());
  // The owner first: the owner of a folder made by somebody else could change the list again.
  // The protected list replaces every entry, inherited or not, and reaches the files already
  // inside.
  DWORD st = setSecurity(
      dir.data(), SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      owner, nullptr, dacl, nullptr);
  if (st != ERROR_SUCCESS) return winFail("program folder", st);
  return util::ok();
}

util::Result<std::string> copyAgentProgram(const std::string& program, const std::string& folder) {
  std::wstring dir = wide(folder);
  std::wstring target = dir + L"\\" + wide(kAgentProgramFile);
  std::wstring source = wide(program);
  if (samePath(source, target)) return narrow(target);
  // Copied beside the target, then put in its place in one step: the folder never holds half a
  // program under the name the service runs.
  std::wstring part = target + L".new";
  if (!CopyFileW(source.c_str(), part.c_str(), FALSE))
    return winFail("copy program", GetLastError());
  constexpr DWORD kReplace = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  if (MoveFileExW(part.c_str(), target.c_str(), kReplace)) return narrow(target);
  DWORD e = GetLastError();
  // The old program still runs (a service that has just stopped may still be ending, or another
  // copy was started by hand): a running image cannot be replaced, but it can be renamed. It
  // goes aside and is deleted when Windows next starts.
  std::wstring old = target + L".old";
  if ((e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION) &&
      MoveFileExW(target.c_str(), old.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    MoveFileExW(old.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
    if (MoveFileExW(part.c_str(), target.c_str(), kReplace)) return narrow(target);
    e = GetLastError();
  }
  DeleteFileW(part.c_str());
  return winFail("copy program", e);
}

util::Status removeAgentProgram(const std::string& folder, bool* deferred,
                                util::Duration inUseWait) {
  if (deferred) *deferred = false;
  std::wstring dir = wide(folder);
  DWORD attrs = GetFileAttributesW(dir.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return util::ok();  // nothing installed
  // Never through a link: what it points to is not ours.
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) || !(attrs & FILE_ATTRIBUTE_DIRECTORY))
    return util::fail("program folder: " + folder + " is not the program's folder");
  std::wstring file = dir + L"\\" + wide(kAgentProgramFile);
  // A service that has just reported itself stopped may still be ending: its image stays in use
  // for a moment.
  auto end = std::chrono::steady_clock::now() + inUseWait;
  DWORD e = ERROR_SUCCESS;
  while (!DeleteFileW(file.c_str())) {
    e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) {
      e = ERROR_SUCCESS;
      break;
    }
    if ((e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION) ||
        std::chrono::steady_clock::now() >= end)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (e != ERROR_SUCCESS) {
    // In use (the running program is this file): deleted when Windows next starts, the folder
    // after it.
    if (!MoveFileExW(file.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT))
      return winFail("remove program", GetLastError());
    if (!MoveFileExW(dir.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT))
      return winFail("remove program", GetLastError());
    if (deferred) *deferred = true;
    return util::ok();
  }
  // A program that install renamed aside while it ran is already due for deletion at the next
  // start; the folder follows it then.
  std::wstring old = file + L".old";
  if (!DeleteFileW(old.c_str()) && GetFileAttributesW(old.c_str()) != INVALID_FILE_ATTRIBUTES) {
    if (!MoveFileExW(dir.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT))
      return winFail("remove program", GetLastError());
    if (deferred) *deferred = true;
    return util::ok();
  }
  // Anything else in the folder is not ours to delete: the folder then stays.
  if (!RemoveDirectoryW(dir.c_str()) && GetLastError() != ERROR_DIR_NOT_EMPTY)
    return winFail("remove program", GetLastError());
  return util::ok();
}

util::Status allowServiceSAS() {
  Key vendor, policy;
  if (auto r = openKey(kVendorKey, vendor); !r) return r;
  if (auto r = openKey(kPolicyKey, policy); !r) return r;
  auto now = readDword(policy.h, kSasValue);
  if (!now) return util::fail(now.error());
  auto before = readDword(vendor.h, kSasBefore);
  if (!before) return util::fail(before.error());
  // Only the first installation's finding counts: later ones would find our own value.
  if (!*before)
    if (auto r = writeDword(vendor.h, kSasBefore, now->value_or(kWasAbsent)); !r) return r;
  DWORD want = now->value_or(0) | kServices;
  if (*now == want) return util::ok();
  return writeDword(policy.h, kSasValue, want);
}

util::Status restoreServiceSAS() {
  Key vendor;
  LSTATUS st = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kVendorKey, 0,
                             KEY_QUERY_VALUE | KEY_SET_VALUE | kView, &vendor.h);
  if (st == ERROR_FILE_NOT_FOUND) return util::ok();
  if (st != ERROR_SUCCESS) return winFail("policy", static_cast<DWORD>(st));
  auto before = readDword(vendor.h, kSasBefore);
  if (!before) return util::fail(before.error());
  if (!*before) return util::ok();  // never changed by us
  Key policy;
  if (auto r = openKey(kPolicyKey, policy); !r) return r;
  if (**before == kWasAbsent) {
    st = RegDeleteValueW(policy.h, kSasValue);
    if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND)
      return winFail("policy", static_cast<DWORD>(st));
  } else if (auto r = writeDword(policy.h, kSasValue, **before); !r) {
    return r;
  }
  st = RegDeleteValueW(vendor.h, kSasBefore);
  if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND)
    return winFail("policy", static_cast<DWORD>(st));
  return util::ok();
}

util::Status markAgentUpgrade() {
  Key vendor;
  if (auto r = openKey(kVendorKey, vendor); !r) return r;
  return writeDword(vendor.h, kUpgradeMark, 1);
}

bool takeAgentUpgradeMark() {
  Key vendor;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kVendorKey, 0, KEY_SET_VALUE | kView, &vendor.h) !=
      ERROR_SUCCESS)
    return false;
  return RegDeleteValueW(vendor.h, kUpgradeMark) == ERROR_SUCCESS;
}

}  // namespace platform
