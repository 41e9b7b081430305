// The system's TLS trust anchors, for the TLS client of the server link.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

// Windows: the certificates of the "ROOT" system store, each DER-encoded (an empty list when the
// store cannot be opened). Elsewhere nullopt: the TLS library's own default locations hold the
// system's trust (OpenSSL: SSL_CERT_FILE and SSL_CERT_DIR, else its built-in paths).
std::optional<std::vector<std::string>> systemTrustAnchors();

}  // namespace platform
