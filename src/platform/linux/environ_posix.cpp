#include <stdlib.h>

#include "platform/environ.h"

namespace platform {

void unsetEnv(const char* name) { (void)::unsetenv(name); }

}  // namespace platform
