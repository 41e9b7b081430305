// The X authority of a display found in a scripted /proc tree: the display manager's server
// started with the display, a server inside the session without it, a session process's
// XAUTHORITY, and processes that must not count.
#include "platform/linux/x_authority.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <vector>

namespace {

struct Proc {
  int pid;
  std::string cmdline;  // arguments separated by '|'
  std::string environ;  // variables separated by '|'
  bool inSession;
};

void writeNul(const std::filesystem::path& p, const std::string& parts) {
  std::string s = parts;
  for (auto& c : s)
    if (c == '|') c = '\0';
  if (!s.empty()) s.push_back('\0');
  std::ofstream(p, std::ios::binary) << s;
}

}  // namespace

TEST(XAuthority, FoundFromTheServerOrTheSession) {
  const Proc lightdm{100, "/usr/lib/xorg/Xorg|:0|-seat|seat0|-auth|/var/run/lightdm/root/:0", "",
                     false};
  const Proc gdm{200, "/usr/lib/xorg/Xorg|vt2|-displayfd|3|-auth|/run/user/1000/gdm/Xauthority", "",
                 true};
  const Proc shell{300, "bash", "HOME=/home/a|DISPLAY=:0|XAUTHORITY=/home/a/.Xauthority", true};
  const Proc stranger{301, "bash", "DISPLAY=:0|XAUTHORITY=/tmp/theirs", false};
  const Proc otherDisplay{302, "xterm", "DISPLAY=:1|XAUTHORITY=/home/a/.other", true};
  const Proc later{4000, "xterm", "DISPLAY=:0|XAUTHORITY=/home/a/.later", true};
  struct Case {
    const char* name;
    std::vector<Proc> procs;
    std::string display;
    std::string want;
  };
  const Case cases[] = {
      {"the display manager's server", {lightdm, shell}, ":0", "/var/run/lightdm/root/:0"},
      {"another display's server does not count", {lightdm}, ":1", ""},
      {"a server inside the session", {gdm, shell}, ":0", "/run/user/1000/gdm/Xauthority"},
      {"a session process's XAUTHORITY",
       {stranger, otherDisplay, shell},
       ":0",
       "/home/a/.Xauthority"},
      {"the lowest session process", {later, shell}, ":0", "/home/a/.Xauthority"},
      {"only processes of the session", {stranger, otherDisplay}, ":0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto root =
        std::filesystem::path(::testing::TempDir()) / ("xauth-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::set<int> members;
    for (const auto& p : c.procs) {
      auto dir = root / std::to_string(p.pid);
      std::filesystem::create_directories(dir);
      writeNul(dir / "cmdline", p.cmdline);
      writeNul(dir / "environ", p.environ);
      if (p.inSession) members.insert(p.pid);
    }
    std::filesystem::create_directories(root / "self");  // not a process number
    EXPECT_EQ(
        platform::findXAuthority(root, c.display, [&](int pid) { return members.count(pid) > 0; }),
        c.want);
    std::filesystem::remove_all(root);
  }
}
