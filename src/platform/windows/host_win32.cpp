// Facts about this computer: the DNS host name and the running module's path.
#include <windows.h>

#include <string>
#include <vector>

#include "platform/host.h"
#include "util/text.h"

namespace platform {

std::string hostName() {
  DWORD n = 0;
  // The first call reports the size needed, terminating 0 included.
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &n);
  if (n == 0) return "";
  std::vector<wchar_t> buf(n + 1);
  n = static_cast<DWORD>(buf.size());
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &n)) return "";
  return util::fromUTF16(std::u16string_view(reinterpret_cast<const char16_t*>(buf.data()), n));
}

std::string osName() { return "windows"; }

std::string osArch() { return "windows/amd64"; }

std::string executablePath() {
  // Paths may be longer than MAX_PATH: grow the buffer until the name fits.
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    if (n < buf.size())
      return util::fromUTF16(std::u16string_view(reinterpret_cast<const char16_t*>(buf.data()), n));
    if (buf.size() >= 32768) return "";
    buf.resize(buf.size() * 2);
  }
}

}  // namespace platform
