// The Windows trust store: every certificate of the current user's "ROOT" system store (which
// includes the machine's roots).
#include <windows.h>
// after <windows.h>, which it needs
#include <wincrypt.h>

#include "platform/trust.h"

namespace platform {

std::optional<std::vector<std::string>> systemTrustAnchors() {
  std::vector<std::string> out;
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (!store) return out;
  PCCERT_CONTEXT c = nullptr;
  while ((c = CertEnumCertificatesInStore(store, c)) != nullptr)
    out.emplace_back(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
  CertCloseStore(store, 0);
  return out;
}

}  // namespace platform
