// X11 reports monitors and images in physical pixels already: nothing to declare.
#include "platform/dpi.h"

namespace platform {

void declareDpiAware() {}

}  // namespace platform
