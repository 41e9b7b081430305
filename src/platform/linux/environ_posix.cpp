#include <stdlib.h>

#include "platform/environ.h"

namespace platform {

std::string getEnv(const char* name) {
  const char* v = ::getenv(name);
  return v ? std::string(v) : std::string();
}

void unsetEnv(const char* name) { (void)::unsetenv(name); }

}  // namespace platform
