// Files through CreateFileW, handed to the C runtime as FILE streams: UTF-16 paths, CREATE_NEW
// for exclusive creation (it refuses an existing name, a link included, and never follows one).
#include <windows.h>
// windows.h first
#include <aclapi.h>
#include <winternl.h>

#include <fcntl.h>
#include <io.h>

#include "platform/files.h"
#include "platform/windows/syserr_text.h"
#include "util/text.h"

namespace platform {
namespace {

// Full paths go to the system in their \\?\ form, which has no MAX_PATH limit. The file tools
// hand over cleaned paths only (no "..", no trailing dots), which that form takes as they are.
// Paths are WTF-8: a name's unpaired surrogate reaches the system as the unit it is.
std::wstring wide(const std::string& s) {
  std::u16string u = util::wtf8ToUTF16(s);
  std::wstring w(u.begin(), u.end());
  for (wchar_t& c : w)
    if (c == L'/') c = L'\\';
  if (w.size() >= 3 && w[1] == L':' && w[2] == L'\\' &&
      ((w[0] >= L'a' && w[0] <= L'z') || (w[0] >= L'A' && w[0] <= L'Z')))
    return L"\\\\?\\" + w;
  if (w.size() > 2 && w[0] == L'\\' && w[1] == L'\\' && w[2] != L'?' && w[2] != L'.')
    return L"\\\\?\\UNC\\" + w.substr(2);
  return w;
}

NodeKind kindOf(DWORD attrs) {
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return NodeKind::link;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return NodeKind::folder;
  return NodeKind::file;
}

// FILETIME counts 100 ns from 1601-01-01.
std::int64_t unixSeconds(const FILETIME& t) {
  std::int64_t v = static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) |
                                             t.dwLowDateTime);
  return v / 10000000 - 11644473600LL;
}

bool isMissing(DWORD e) { return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND; }

// Wraps an open handle in a stream; on failure the handle is closed.
util::Result<std::FILE*> streamOf(HANDLE h, int flags, const char* mode) {
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return util::fail(winErrorText(ERROR_TOO_MANY_OPEN_FILES));
  }
  std::FILE* f = _fdopen(fd, mode);
  if (!f) {
    _close(fd);
    return util::fail(winErrorText(ERROR_TOO_MANY_OPEN_FILES));
  }
  return f;
}

}  // namespace

util::Result<std::FILE*> openForRead(const std::string& path) {
  // Backup semantics lets a folder open as well, so that the caller sees what it is.
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return util::fail(winErrorText(GetLastError()));
  return streamOf(h, _O_RDONLY, "rb");
}

util::Result<std::FILE*> createNewFile(const std::string& path, bool* exists) {
  if (exists) *exists = false;
  std::wstring w = wide(path);
  HANDLE h =
      CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (exists) *exists = e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS;
    return util::fail(winErrorText(e));
  }
  auto f = streamOf(h, _O_RDWR, "w+b");
  if (!f) DeleteFileW(w.c_str());
  return f;
}

util::Result<NodeKind> nodeKind(const std::string& path) {
  // The attributes of a reparse point are its own: the call does not follow it.
  DWORD attrs = GetFileAttributesW(wide(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD e = GetLastError();
    if (isMissing(e)) return NodeKind::missing;
    return util::fail(winErrorText(e));
  }
  return kindOf(attrs);
}

util::Result<std::vector<DirItem>> folderItems(const std::string& path) {
  std::wstring pattern = wide(path);
  if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW fd{};
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND) return std::vector<DirItem>{};
    return util::fail(winErrorText(e));
  }
  std::vector<DirItem> out;
  do {
    std::string name = util::utf16ToWTF8(reinterpret_cast<const char16_t*>(fd.cFileName));
    if (name == "." || name == "..") continue;
    bool folder = fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    std::int64_t size = (static_cast<std::int64_t>(fd.nFileSizeHigh) << 32) |
                        static_cast<std::int64_t>(fd.nFileSizeLow);
    out.push_back(
        {name, kindOf(fd.dwFileAttributes), folder, size, unixSeconds(fd.ftLastWriteTime)});
  } while (FindNextFileW(h, &fd));
  DWORD e = GetLastError();
  FindClose(h);
  if (e != ERROR_NO_MORE_FILES) return util::fail(winErrorText(e));
  return out;
}

util::Status makeFolders(const std::string& path) {
  std::wstring w = wide(path);
  // The parts after the volume: "\\?\C:\" or "\\?\UNC\srv\share\" is never created.
  std::size_t start = 0;
  if (w.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    start = w.find(L'\\', 8);
    if (start != std::wstring::npos) start = w.find(L'\\', start + 1);
  } else if (w.rfind(L"\\\\?\\", 0) == 0) {
    start = w.find(L'\\', 4);
  }
  if (start == std::wstring::npos) return util::ok();
  for (std::size_t at = start + 1; at <= w.size(); ++at) {
    if (at < w.size() && w[at] != L'\\') continue;
    std::wstring part = w.substr(0, at);
    if (CreateDirectoryW(part.c_str(), nullptr)) continue;
    DWORD e = GetLastError();
    DWORD attrs = GetFileAttributesW(part.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) continue;
    return util::fail(winErrorText(e));
  }
  return util::ok();
}

util::Status renameReplacing(const std::string& from, const std::string& to) {
  if (!MoveFileExW(wide(from).c_str(), wide(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED))
    return util::fail(winErrorText(GetLastError()));
  return util::ok();
}

util::Result<OpenFacts> openFacts(std::FILE* f) {
  auto h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
  BY_HANDLE_FILE_INFORMATION info{};
  if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info))
    return util::fail(winErrorText(GetLastError()));
  std::int64_t size = (static_cast<std::int64_t>(info.nFileSizeHigh) << 32) |
                      static_cast<std::int64_t>(info.nFileSizeLow);
  return OpenFacts{(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0, size};
}

util::Status removeNode(const std::string& path, NodeKind) {
  std::wstring w = wide(path);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD e = GetLastError();
    return isMissing(e) ? util::ok() : util::fail(winErrorText(e));
  }
  if (attrs & FILE_ATTRIBUTE_READONLY)
    SetFileAttributesW(w.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  // A junction or folder link is a folder to the system: RemoveDirectoryW removes the link
  // and leaves its target alone.
  BOOL ok =
      (attrs & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(w.c_str()) : DeleteFileW(w.c_str());
  if (!ok) {
    DWORD e = GetLastError();
    if (!isMissing(e)) return util::fail(winErrorText(e));
  }
  return util::ok();
}

namespace {

constexpr NTSTATUS kNameCollision = static_cast<NTSTATUS>(0xC0000035L);

class WinFolder : public FolderHandle {
 public:
  explicit WinFolder(HANDLE h) : h_(h) {}
  ~WinFolder() override { CloseHandle(h_); }
  // NtCreateFile relative to the folder's handle: FILE_CREATE never opens an existing name, and
  // FILE_OPEN_REPARSE_POINT never follows one.
  util::Result<std::FILE*> createNew(const std::string& name, bool* exists) override {
    if (exists) *exists = false;
    std::u16string w = util::wtf8ToUTF16(name);
    if (w.empty() || w.size() > 32767) return util::fail(winErrorText(ERROR_INVALID_NAME));
    UNICODE_STRING us;
    us.Buffer = reinterpret_cast<PWSTR>(w.data());
    us.Length = us.MaximumLength = static_cast<USHORT>(w.size() * sizeof(char16_t));
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, h_, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE f = nullptr;
    NTSTATUS st = NtCreateFile(
        &f, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
        FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_CREATE,
        FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr,
        0);
    if (st < 0) {
      if (exists) *exists = st == kNameCollision;
      return util::fail(winErrorText(RtlNtStatusToDosError(st)));
    }
    return streamOf(f, _O_RDWR, "w+b");
  }

 private:
  HANDLE h_;
};

bool ownedBySystem(HANDLE h) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, &sd) != ERROR_SUCCESS)
    return false;
  bool ok = owner && (IsWellKnownSid(owner, WinLocalSystemSid) ||
                      IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
  LocalFree(sd);
  return ok;
}

}  // namespace

util::Result<OpenedFolder> openFolderNoFollow(const std::string& path) {
  // No FILE_SHARE_DELETE: while held, the folder can be neither renamed nor replaced.
  HANDLE h =
      CreateFileW(wide(path).c_str(),
                  FILE_LIST_DIRECTORY | FILE_ADD_FILE | FILE_TRAVERSE | READ_CONTROL | SYNCHRONIZE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return util::fail(winErrorText(GetLastError()));
  OpenedFolder out;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) {
    DWORD e = GetLastError();
    CloseHandle(h);
    return util::fail(winErrorText(e));
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    CloseHandle(h);
    out.link = true;
    return out;
  }
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(h);
    return util::fail(winErrorText(ERROR_DIRECTORY));
  }
  out.systemOwned = ownedBySystem(h);
  out.handle = std::make_unique<WinFolder>(h);
  return out;
}

FileUser fileUser(const std::string&) { return {}; }

ActAsUser::ActAsUser(const FileUser&) {}
ActAsUser::~ActAsUser() = default;

}  // namespace platform
