#include <stdlib.h>

#include "platform/environ.h"

namespace platform {

void setEnv(const char* name, const char* value) { (void)::setenv(name, value, 1); }

void unsetEnv(const char* name) { (void)::unsetenv(name); }

}  // namespace platform
