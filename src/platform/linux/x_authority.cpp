#include "platform/linux/x_authority.h"

#include <fstream>
#include <iterator>
#include <vector>

namespace platform {
namespace {

std::vector<std::string> nulSplit(const std::string& s) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < s.size()) {
    std::size_t end = s.find('\0', at);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::string readAll(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

bool isXServer(const std::string& argv0) {
  std::string base = std::filesystem::path(argv0).filename().string();
  return base == "Xorg" || base == "X" || base == "Xvfb" || base == "Xephyr";
}

}  // namespace

std::string findXAuthority(const std::filesystem::path& proc, const std::string& display,
                           const std::function<bool(int pid)>& inSession) {
  std::string fromEnv;
  int fromEnvPid = 0;  // the lowest such process, so that the answer holds while others come
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(proc, ec)) {
    const std::string pidText = e.path().filename().string();
    if (pidText.empty() || pidText.find_first_not_of("0123456789") != std::string::npos) continue;
    auto args = nulSplit(readAll(e.path() / "cmdline"));
    if (args.empty()) continue;
    const int pid = std::stoi(pidText);
    bool member = inSession(pid);
    if (isXServer(args[0])) {
      bool ours = member;
      std::string auth;
      for (std::size_t i = 1; i < args.size(); i++) {
        if (args[i] == display) ours = true;
        if (args[i] == "-auth" && i + 1 < args.size()) auth = args[i + 1];
      }
      if (ours && !auth.empty()) return auth;
    }
    if (!member || (!fromEnv.empty() && pid > fromEnvPid)) continue;
    std::string disp, xauth;
    for (const auto& kv : nulSplit(readAll(e.path() / "environ"))) {
      if (kv.rfind("DISPLAY=", 0) == 0) disp = kv.substr(8);
      if (kv.rfind("XAUTHORITY=", 0) == 0) xauth = kv.substr(11);
    }
    if (disp == display && !xauth.empty()) {
      fromEnv = xauth;
      fromEnvPid = pid;
    }
  }
  return fromEnv;
}

}  // namespace platform
