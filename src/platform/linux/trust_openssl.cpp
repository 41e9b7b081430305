// On Linux the system's trust is where OpenSSL looks by default.
#include "platform/trust.h"

namespace platform {

std::optional<std::vector<std::string>> systemTrustAnchors() { return std::nullopt; }

}  // namespace platform
