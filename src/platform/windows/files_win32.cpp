// Files through CreateFileW, handed to the C runtime as FILE streams: UTF-16 paths, CREATE_NEW
// for exclusive creation (it refuses an existing name, a link included, and never follows one).
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include "platform/files.h"
#include "platform/windows/syserr_text.h"
#include "util/text.h"

namespace platform {
namespace {

std::wstring wide(const std::string& s) {
  std::u16string u = util::toUTF16(s);
  return std::wstring(u.begin(), u.end());
}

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

FileUser fileUser(const std::string&) { return {}; }

ActAsUser::ActAsUser(const FileUser&) {}
ActAsUser::~ActAsUser() = default;

}  // namespace platform
