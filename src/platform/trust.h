// The system's TLS trust, for the TLS client of the server link.
#pragma once

#include <string>
#include <vector>

#include "util/result.h"

namespace platform {

// Checks a server's certificate chain as the system's own TLS clients do: `chain` holds the
// certificates the server sent, each DER-encoded, its own first; `host` is the name the link
// dialled (empty: the name is checked elsewhere, as for an address). ok when the system trusts
// the chain for that server, else the system's reason.
using ServerChainCheck = util::Status (*)(const std::vector<std::string>& chain,
                                          const std::string& host);

// Windows: the chain engine of CryptoAPI with the SSL policy (the ROOT store as Windows keeps
// it, filled on demand; disabled and restricted roots; the Disallowed store). Elsewhere none:
// the TLS library's own default locations hold the system's trust (OpenSSL: SSL_CERT_FILE and
// SSL_CERT_DIR, else its built-in paths).
ServerChainCheck systemServerChainCheck();

}  // namespace platform
