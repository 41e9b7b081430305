// Under Wine: the link's TLS trust comes from the Windows certificate store, and the brand
// request goes through WinHTTP. The servers are loopback Beast servers of the test's own; the
// test authority and the server certificate are made when the test starts.
#include <gtest/gtest.h>

// Boost.Asio first: it brings <winsock2.h> before <windows.h> can bring the old <winsock.h>.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <windows.h>
// after <windows.h>, which it needs
#include <wincrypt.h>
// after <wincrypt.h>: OpenSSL takes back the names it shares with it where it can
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/ws.h"
#include "app/brand.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// A test authority and server certificates signed by it. RSA keys: Wine's chain engine refuses
// an ECDSA signature whose r or s is shorter than the curve's size (about one signature in 64,
// TRUST_E_CERT_SIGNATURE), which Windows accepts.
struct Pki {
  EVP_PKEY* caKey = nullptr;
  X509* ca = nullptr;
  EVP_PKEY* key = nullptr;

  Pki() {
    caKey = EVP_RSA_gen(2048);
    key = EVP_RSA_gen(2048);
    ca = make("Orvane Test Authority", caKey, nullptr,
              {{NID_basic_constraints, "critical,CA:TRUE"},
               {NID_key_usage, "critical,keyCertSign,cRLSign"},
               {NID_subject_key_identifier, "hash"}});
  }
  ~Pki() {
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(caKey);
  }

  // A server certificate for these names ("DNS:localhost", "IP:127.0.0.1"); the caller frees it.
  X509* server(const std::string& names) {
    return make("Orvane Test Server", key, ca,
                {{NID_basic_constraints, "critical,CA:FALSE"},
                 {NID_subject_alt_name, names.c_str()},
                 {NID_ext_key_usage, "serverAuth"},
                 {NID_authority_key_identifier, "keyid"}});
  }

  static std::string der(X509* x) {
    unsigned char* p = nullptr;
    int n = i2d_X509(x, &p);
    std::string out(reinterpret_cast<char*>(p), static_cast<std::size_t>(n > 0 ? n : 0));
    OPENSSL_free(p);
    return out;
  }

 private:
  struct Ext {
    int nid;
    const char* value;
  };
  X509* make(const char* cn, EVP_PKEY* pub, X509* issuer, std::initializer_list<Ext> exts) {
    static long serial = 1;
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    auto* name = X509_get_subject_name(x);  // X509_NAME is also a macro of <wincrypt.h>
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(x, pub);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    for (const Ext& e : exts) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, e.nid, e.value);
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(x, issuer ? caKey : pub, EVP_sha256());
    return x;
  }
};

// Blocking loopback servers: one connection at a time on a thread of their own, ended by a
// wake-up connection.
class LoopbackServer {
 public:
  using Serve = std::function<void(tcp::socket)>;
  explicit LoopbackServer(Serve serve)
      : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, serve = std::move(serve)] {
      for (;;) {
        tcp::socket s(ioc_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec || stop_) return;
        serve(std::move(s));
      }
    });
  }
  ~LoopbackServer() {
    stop_ = true;
    net::io_context ioc;
    tcp::socket wake(ioc);
    boost::system::error_code ec;
    wake.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_), ec);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A certificate in one of the current user's system stores ("ROOT", "Disallowed") while the
// value lives. The registry store is written directly: adding through the ROOT system store
// would ask the person on Windows (under Wine it is not kept at all).
class StoredCert {
 public:
  StoredCert(const wchar_t* store, const std::string& der) : store_(store) {
    HCERTSTORE s = open();
    if (!s) return;
    ok_ = CertAddEncodedCertificateToStore(
              s, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
              static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, &added_) != FALSE;
    CertCloseStore(s, 0);
  }
  ~StoredCert() {
    if (!added_) return;
    if (HCERTSTORE s = open()) {
      PCCERT_CONTEXT c =
          CertFindCertificateInStore(s, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, added_, nullptr);
      if (c) CertDeleteCertificateFromStore(c);  // frees c
      CertCloseStore(s, 0);
    }
    CertFreeCertificateContext(added_);
  }
  bool ok() const { return ok_; }

 private:
  HCERTSTORE open() const {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER,
                         store_);
  }
  const wchar_t* store_;
  PCCERT_CONTEXT added_ = nullptr;
  bool ok_ = false;
};

// The link judges the server's chain by the system's rules: the authority must be in ROOT, the
// server's certificate not in Disallowed, and the certificate must name the host dialled.
TEST(WinTrust, TheLinkTrustsWhatWindowsTrustsForThatServer) {
  Pki pki;
  ASSERT_TRUE(pki.ca);
  struct Case {
    const char* what;
    bool rootTrusted;
    bool serverDisallowed;
    const char* names;  // the server certificate's
    const char* host;   // dialled
    bool accepted;
  };
  const Case cases[] = {
      {"authority in ROOT", true, false, "DNS:localhost", "localhost", true},
      {"authority not in ROOT", false, false, "DNS:localhost", "localhost", false},
      {"server certificate in Disallowed", true, true, "DNS:localhost", "localhost", false},
      {"certificate for another name", true, false, "DNS:other.orvane.invalid", "localhost", false},
      {"address in the certificate", true, false, "IP:127.0.0.1", "127.0.0.1", true},
      {"another address in the certificate", true, false, "IP:127.0.0.2", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    X509* cert = pki.server(c.names);
    ASSERT_TRUE(cert);
    net::ssl::context tls(net::ssl::context::tls_server);
    ASSERT_EQ(SSL_CTX_use_certificate(tls.native_handle(), cert), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(tls.native_handle(), pki.key), 1);
    const std::string certDer = Pki::der(cert);
    X509_free(cert);
    LoopbackServer server([&](tcp::socket s) {
      beast::websocket::stream<net::ssl::stream<tcp::socket>> ws(std::move(s), tls);
      boost::system::error_code ec;
      ws.next_layer().handshake(net::ssl::stream_base::server, ec);
      if (ec) return;
      ws.accept(ec);
      if (ec) return;
      ws.text(true);
      ws.write(net::buffer(std::string(R"({"type":"hello","code":"333444"})")), ec);
      beast::flat_buffer b;
      ws.read(b, ec);
    });
    std::optional<StoredCert> root, disallowed;
    if (c.rootTrusted) {
      ASSERT_TRUE(root.emplace(L"ROOT", Pki::der(pki.ca)).ok());
    }
    if (c.serverDisallowed) {
      ASSERT_TRUE(disallowed.emplace(L"Disallowed", certDer).ok());
    }

    auto d = agent::WsConn::dial(
        std::string("wss://") + c.host + ":" + std::to_string(server.port()) + "/ws", 10s);
    if (!c.accepted) {
      EXPECT_FALSE(d.conn) << "trusted";
      EXPECT_NE(d.err.text().find("certificate verify failed"), std::string::npos) << d.err.text();
      continue;
    }
    ASSERT_TRUE(d.conn) << d.err.text();
    auto hello = d.conn->read(5s);
    ASSERT_TRUE(hello) << hello.error().text();
    EXPECT_EQ(*hello, R"({"type":"hello","code":"333444"})");
    d.conn->closeNow();
  }
}

TEST(WinBrand, FetchedThroughWinHttp) {
  LoopbackServer server([](tcp::socket s) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(s, buf, req, ec);
    if (ec) return;
    http::response<http::string_body> res{http::status::not_found, req.version()};
    std::string target(req.target());
    if (target == "/api/b/acme%2Fwest") {
      res.result(http::status::ok);
      res.set(http::field::content_type, "application/json");
      res.body() = "{\"name\":\"Acme\",\"message\":\"Caf\xC3\xA9\\nline two\",\"x\":1}";
    } else if (target == "/api/b/moved") {
      res.result(http::status::found);
      res.set(http::field::location, "/api/b/acme%2Fwest");
    } else if (target == "/api/b/slow") {
      std::this_thread::sleep_for(1500ms);
      res.result(http::status::ok);
      res.body() = R"({"name":"Late"})";
    }
    res.keep_alive(false);
    res.prepare_payload();
    http::write(s, res, ec);
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + "//";

  app::BrandInfo b = app::fetchBrand(base, "acme/west");
  EXPECT_EQ(b.Name, "Acme");
  EXPECT_EQ(b.Message, "Caf\xC3\xA9\nline two");
  EXPECT_EQ(app::fetchBrand(base, "moved").Name, "Acme");  // the redirect is followed
  EXPECT_EQ(app::fetchBrand(base, "gone").Name, "");       // 404: unbranded

  // The budget covers the whole request: a server that answers too late gives no brand, in time.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(app::fetchBrand(base, "slow", 300ms).Name, "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

// The current user's manual proxy, as the Internet settings dialog writes it (the connection
// settings record, and the values beside it), while the value lives; what was there before
// comes back afterwards.
class UserProxy {
 public:
  explicit UserProxy(const std::string& server) {
    // The record: format 0x46, a change counter, the flags (direct | proxy), the proxy, an
    // empty bypass list and no configuration script.
    std::string rec;
    auto dword = [&](DWORD v) { rec.append(reinterpret_cast<const char*>(&v), sizeof v); };
    dword(0x46);
    dword(0);
    dword(0x1 | 0x2);
    dword(static_cast<DWORD>(server.size()));
    rec += server;
    dword(0);
    dword(0);
    rec.append(32, '\0');
    std::wstring wserver(server.begin(), server.end());
    DWORD one = 1;
    ok_ = set(kSettings, L"ProxyEnable", REG_DWORD, &one, sizeof one) &&
          set(kSettings, L"ProxyServer", REG_SZ, wserver.c_str(),
              (wserver.size() + 1) * sizeof(wchar_t)) &&
          set(kConnections, L"DefaultConnectionSettings", REG_BINARY, rec.data(), rec.size());
  }
  ~UserProxy() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      HKEY k = nullptr;
      if (RegCreateKeyExW(HKEY_CURRENT_USER, it->key, 0, nullptr, 0, KEY_WRITE, nullptr, &k,
                          nullptr) != ERROR_SUCCESS)
        continue;
      if (it->present)
        RegSetValueExW(k, it->name, 0, it->type, reinterpret_cast<const BYTE*>(it->data.data()),
                       static_cast<DWORD>(it->data.size()));
      else
        RegDeleteValueW(k, it->name);
      RegCloseKey(k);
    }
  }
  bool ok() const { return ok_; }

 private:
  static constexpr const wchar_t* kSettings =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  static constexpr const wchar_t* kConnections =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
  struct Saved {
    const wchar_t* key = nullptr;
    const wchar_t* name = nullptr;
    bool present = false;
    DWORD type = 0;
    std::string data;
  };
  // Keeps the value's old content, then writes the new one.
  bool set(const wchar_t* key, const wchar_t* name, DWORD type, const void* data,
           std::size_t size) {
    HKEY k = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &k,
                        nullptr) != ERROR_SUCCESS)
      return false;
    Saved v;
    v.key = key;
    v.name = name;
    DWORD old = 0;
    if (RegQueryValueExW(k, name, nullptr, &v.type, nullptr, &old) == ERROR_SUCCESS) {
      v.data.resize(old);
      v.present = RegQueryValueExW(k, name, nullptr, &v.type,
                                   reinterpret_cast<BYTE*>(v.data.data()), &old) == ERROR_SUCCESS;
    }
    saved_.push_back(v);
    bool ok = RegSetValueExW(k, name, 0, type, static_cast<const BYTE*>(data),
                             static_cast<DWORD>(size)) == ERROR_SUCCESS;
    RegCloseKey(k);
    return ok;
  }
  std::vector<Saved> saved_;
  bool ok_ = false;
};

TEST(WinBrand, TheRequestGoesThroughTheSystemsProxy) {
  // The brand server's name resolves nowhere: only a request through the proxy reaches it.
  std::string seen;
  LoopbackServer proxy([&](tcp::socket s) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(s, buf, req, ec);
    if (ec) return;
    seen = std::string(req.target());
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    res.body() = R"({"name":"Proxied"})";
    res.keep_alive(false);
    res.prepare_payload();
    http::write(s, res, ec);
  });
  const std::string base = "http://brand.orvane.invalid";
  EXPECT_EQ(app::fetchBrand(base, "acme", 5s).Name, "");  // directly: no such host
  UserProxy set("127.0.0.1:" + std::to_string(proxy.port()));
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(app::fetchBrand(base, "acme", 5s).Name, "Proxied");
  // The request line names the whole URL (the port may be spelt out).
  EXPECT_TRUE(seen == "http://brand.orvane.invalid/api/b/acme" ||
              seen == "http://brand.orvane.invalid:80/api/b/acme")
      << seen;
}

}  // namespace
