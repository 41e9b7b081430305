// On Linux the system's trust is where OpenSSL looks by default.
#include "platform/trust.h"

namespace platform {

ServerChainCheck systemServerChainCheck() { return nullptr; }

}  // namespace platform
