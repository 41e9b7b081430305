// Temporary files in the user's temporary folder: a random name opened with CREATE_NEW, so
// an existing file (or a planted link) is never reused.
#include <windows.h>

#include <bcrypt.h>

#include "platform/tempfile.h"
#include "platform/windows/syserr_text.h"
#include "util/text.h"

namespace platform {

// Builds each name from the prefix, a random 32-bit number in decimal and the suffix, so "log-"
// and ".txt" with 305419896 give log-305419896.txt. On success the file belongs to the caller, who
// deletes it through removeFile.
util::Result<std::string> createTempFile(std::string_view prefix, std::string_view suffix,
                                         std::string_view content, bool /*executable*/) {
  wchar_t dir[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, dir);
  if (n == 0 || n > MAX_PATH + 1) return util::fail(winErrorText(GetLastError()));
  std::string base = util::fromUTF16(reinterpret_cast<const char16_t*>(dir));
  for (int attempt = 0; attempt < 100; attempt++) {
    std::uint32_t rnd = 0;
    if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&rnd), sizeof(rnd),
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
      return util::fail("random name: no random source");
    std::string path = base + std::string(prefix) + std::to_string(rnd) + std::string(suffix);
    std::u16string wpath = util::toUTF16(path);
    // Share mode 0 keeps others from opening the file while this handle is open.
    HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(wpath.c_str()), GENERIC_WRITE, 0, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD e = GetLastError();
      // Only a taken name is worth another draw; any other error ends the call at once.
      if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) continue;
      return util::fail("open " + path + ": " + winErrorText(e));
    }
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
      DWORD wrote = 0;
      // WriteFile takes a 32-bit length, so larger content goes in pieces of at most 1 GiB: 2.5
      // GiB is offered as 1, 1 and 0.5.
      DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
      if (!WriteFile(h, p, chunk, &wrote, nullptr) || wrote == 0) break;
      p += wrote;
      left -= wrote;
    }
    CloseHandle(h);
    return path;
  }
  return util::fail("open " + base + std::string(prefix) + "*" + std::string(suffix) +
                    ": file exists");
}

// The outcome of the deletion is not reported to the caller.
void removeFile(const std::string& path) {
  std::u16string w = util::toUTF16(path);
  DeleteFileW(reinterpret_cast<LPCWSTR>(w.c_str()));
}

}  // namespace platform
