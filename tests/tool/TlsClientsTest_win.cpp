// The WinHTTP and WinINet clients over TLS, against the loopback servers of the "tls_servers" fixture
// (tests/tool/windows/tls-servers.sh): a self-signed certificate, or the right one reached by IP
// address, is refused; one from a CA the test puts in the user's Root store is accepted (on Windows;
// under Wine 8 neither library accepts it: WinINet finds the chain but fails its revocation check,
// ERROR_INTERNET_SEC_CERT_REV_FAILED, and WinHTTP ends the handshake, ERROR_WINHTTP_SECURE_CHANNEL_ERROR).
#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ToolTestUtil.h"
#include "tool/http/IHttpBase.h"

namespace {

const std::string kFixture = std::string(ZK_BINARY_DIR) + "/tests/tls-servers";

// The fixture's CA in CurrentUser\Root for the test's lifetime, as CryptoAPI adds it (no prompt
// under Wine); removed again at the end.
class TrustedCa {
 public:
  TrustedCa() {
    std::ifstream in(kFixture + "/ca.pem", std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(in)), {});
    DWORD size = 0;
    if (pem.empty() || !CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr))
      return;
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr)) return;
    store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    if (store_) {
      CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_REPLACE_EXISTING,
                                       &cert_);
    }
  }
  ~TrustedCa() {
    if (cert_) CertDeleteCertificateFromStore(cert_);  // frees the context too
    if (store_) CertCloseStore(store_, 0);
  }
  bool Added() const { return cert_ != nullptr; }

 private:
  HCERTSTORE store_ = nullptr;
  PCCERT_CONTEXT cert_ = nullptr;
};

struct Client {
  explicit Client(int32_t type) { CreateHttpInstance(&http, type); }
  ~Client() {
    if (http) http->FreeInstance();
  }
  IWininetHttp* operator->() const { return static_cast<IWininetHttp*>(http); }
  IHttpBase* http = nullptr;
};

TEST(TlsOnWindows, UntrustedCertificatesAreRefused) {
  TrustedCa ca;
  ASSERT_TRUE(ca.Added()) << "no CA from " << kFixture;
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://localhost:47443/", true},    // issued by the trusted CA for this name
      {"https://localhost:47444/", false},   // self-signed
      {"https://127.0.0.1:47443/", false},   // the right certificate, not for an address
  };
  for (int32_t type : {WinInet, WinHttp}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(type) + " " + c.url);
      if (c.ok && zk::test::UnderWine()) continue;  // see the top of this file
      Client client(type);
      const std::string body = client->Request(c.url, 0, nullptr, nullptr);
      if (c.ok) {
        EXPECT_EQ(client->GetHttpCode(), 200);
        EXPECT_NE(body.find("<HTML>"), std::string::npos) << body.substr(0, 200);
        EXPECT_EQ(client->GetErrorCode(), 0);
      } else {
        EXPECT_EQ(body, "");
        EXPECT_EQ(client->GetErrorCode(), ConnectFailed);
      }
    }
  }
}

}  // namespace
