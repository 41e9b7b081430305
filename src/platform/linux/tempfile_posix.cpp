// Temporary files through mkstemps: a random name opened with O_CREAT|O_EXCL, mode 0600.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/tempfile.h"

namespace platform {

util::Result<std::string> createTempFile(std::string_view prefix, std::string_view suffix,
                                         std::string_view content, bool executable) {
  const char* dir = std::getenv("TMPDIR");
  std::string path = (dir && *dir) ? dir : "/tmp";
  if (path.back() != '/') path += '/';
  path.append(prefix);
  path += "XXXXXX";
  path.append(suffix);
  int fd = ::mkstemps(path.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return util::fail(std::string("open ") + path + ": " + std::strerror(errno));
  if (executable) (void)::fchmod(fd, 0700);
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
  return path;
}

void removeFile(const std::string& path) { (void)::unlink(path.c_str()); }

}  // namespace platform
