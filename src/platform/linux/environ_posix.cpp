#include <stdlib.h>

#include "platform/environ.h"

namespace platform {

std::string getEnv(const char* name) {
  const char* v = ::getenv(name);
  return v ? std::string(v) : std::string();
}

void setEnv(const char* name, const char* value) { (void)::setenv(name, value, 1); }

void unsetEnv(const char* name) { (void)::unsetenv(name); }

}  // namespace platform
