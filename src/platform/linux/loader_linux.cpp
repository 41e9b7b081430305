// Nothing to do: the dynamic linker never looks in the program's folder unless told to.
#include "platform/loader.h"

namespace platform {

void loadSystemLibrariesOnly() {}

}  // namespace platform
