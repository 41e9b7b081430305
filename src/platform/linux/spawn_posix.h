// posix_spawn set-up shared by the Linux backends that start children.
#pragma once

#include <signal.h>
#include <spawn.h>

#include <string>
#include <vector>

namespace platform::posix {

// The child starts with no signal blocked and every signal at its default action, whatever the
// agent's threads block or ignore (SIGPIPE), plus the spawn `flags` given.
inline void defaultSignals(posix_spawnattr_t& attr, short flags = 0) {
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(
      &attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

// A null-terminated argument or environment vector over `v`, which must outlive it.
inline std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace platform::posix
