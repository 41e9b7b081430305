// The Windows trust: the server's chain is built and judged by CryptoAPI, as the system's own
// TLS clients do. The chain engine fetches missing roots on demand (automatic root update) and
// honours roots the administrator disabled or restricted and the Disallowed store, none of which
// a copy of the ROOT store taken up front would.
#include <windows.h>
// after <windows.h>, which it needs
#include <wincrypt.h>

#include <cstddef>

#include "platform/trust.h"
#include "platform/windows/syserr_text.h"
#include "util/text.h"

namespace platform {
namespace {

struct Store {
  HCERTSTORE h = nullptr;
  ~Store() {
    if (h) CertCloseStore(h, 0);
  }
};
struct Cert {
  PCCERT_CONTEXT c = nullptr;
  ~Cert() {
    if (c) CertFreeCertificateContext(c);
  }
};
struct Engine {
  HCERTCHAINENGINE h = nullptr;
  ~Engine() {
    if (h) CertFreeCertificateChainEngine(h);
  }
};
struct Chain {
  PCCERT_CHAIN_CONTEXT c = nullptr;
  ~Chain() {
    if (c) CertFreeCertificateChain(c);
  }
};

// The first error the chain engine marked on the chain, as the error the SSL policy gives for it.
DWORD chainError(DWORD status) {
  static const struct {
    DWORD flag;
    HRESULT error;
  } errors[] = {
      {CERT_TRUST_IS_EXPLICIT_DISTRUST, TRUST_E_EXPLICIT_DISTRUST},
      {CERT_TRUST_IS_REVOKED, CRYPT_E_REVOKED},
      {CERT_TRUST_IS_NOT_SIGNATURE_VALID, TRUST_E_CERT_SIGNATURE},
      {CERT_TRUST_IS_NOT_TIME_VALID, CERT_E_EXPIRED},
      {CERT_TRUST_IS_UNTRUSTED_ROOT, CERT_E_UNTRUSTEDROOT},
      {CERT_TRUST_IS_PARTIAL_CHAIN, CERT_E_CHAINING},
      {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, CERT_E_WRONG_USAGE},
  };
  for (const auto& e : errors)
    if (status & e.flag) return static_cast<DWORD>(e.error);
  return 0;  // other marks are the policy's to judge
}

// Whether a certificate of the chain is in the Disallowed store. On Windows the engine marks
// those itself (CERT_TRUST_IS_EXPLICIT_DISTRUST); Wine's engine does not look at the store.
bool disallowed(PCCERT_CHAIN_CONTEXT chain) {
  Store d;
  d.h = CertOpenSystemStoreW(0, L"Disallowed");
  if (!d.h) return false;
  for (DWORD i = 0; i < chain->cChain; ++i) {
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[i];
    for (DWORD j = 0; j < simple->cElement; ++j) {
      PCCERT_CONTEXT found =
          CertFindCertificateInStore(d.h, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                     simple->rgpElement[j]->pCertContext, nullptr);
      if (found) {
        CertFreeCertificateContext(found);
        return true;
      }
    }
  }
  return false;
}

util::Status checkServerChain(const std::vector<std::string>& der, const std::string& host) {
  if (der.empty()) return util::fail("no server certificate");
  // The certificates the server sent besides its own are offered to the engine as intermediates.
  Store sent;
  sent.h = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (!sent.h) return util::fail(winErrorText(GetLastError()));
  Cert leaf;
  for (std::size_t i = 0; i < der.size(); ++i) {
    if (!CertAddEncodedCertificateToStore(
            sent.h, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der[i].data()),
            static_cast<DWORD>(der[i].size()), CERT_STORE_ADD_ALWAYS, i == 0 ? &leaf.c : nullptr) &&
        i == 0)
      return util::fail(winErrorText(GetLastError()));
  }

  LPSTR serverAuth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = serverAuth;
  // An engine of its own for each check, so that it sees the stores as they are now (the
  // process's default engine may keep the stores as they were when it was made).
  // The Windows 7 layout, without the later exclusive-root flags: every later Windows takes it,
  // and Wine takes no other.
  CERT_CHAIN_ENGINE_CONFIG config{};
  config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
  Engine engine;
  if (!CertCreateCertificateChainEngine(&config, &engine.h))
    return util::fail(winErrorText(GetLastError()));
  Chain chain;
  if (!CertGetCertificateChain(engine.h, leaf.c, nullptr, sent.h, &para, 0, nullptr, &chain.c))
    return util::fail(winErrorText(GetLastError()));

  std::u16string name = util::toUTF16(host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = host.empty() ? nullptr : reinterpret_cast<WCHAR*>(name.data());
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.c, &policy, &status))
    return util::fail(winErrorText(GetLastError()));
  if (status.dwError != 0) return util::fail(winErrorText(status.dwError));
  // The policy answers for the chain's marks on Windows; Wine's passes a chain that ends short
  // of any root, so the marks are read here as well.
  if (DWORD e = chainError(chain.c->TrustStatus.dwErrorStatus)) return util::fail(winErrorText(e));
  if (disallowed(chain.c))
    return util::fail(winErrorText(static_cast<DWORD>(TRUST_E_EXPLICIT_DISTRUST)));
  return util::ok();
}

}  // namespace

ServerChainCheck systemServerChainCheck() { return checkServerChain; }

}  // namespace platform
