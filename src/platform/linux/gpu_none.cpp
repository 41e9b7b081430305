// X11 has neither desktop duplication nor a hardware encoder transform: the damage-driven
// capture (fastcap.h) and the software encoder serve instead.
#include "platform/dda.h"
#include "platform/mediafoundation.h"

namespace platform {

const ddaLayer* desktopDuplication() { return nullptr; }

const mfLayer* mediaFoundation() { return nullptr; }

}  // namespace platform
