// The system's CA certificates on Windows: the trusted roots of the certificate store, as PEM.
//
// libcurl's Schannel backend verifies against the Windows store on its own, but once it is given CA
// certificates (the configured extra file) it trusts those alone. Handing it the store's roots
// together with the extra file keeps the system's trust in place.
#include <windows.h>
#include <wincrypt.h>
#include <curl/curl.h>

#include <string>
#include <unordered_set>

#include "net/system_ca.hpp"

namespace pricing::net {

namespace {

// Appends every certificate of one system store (by its location flag) not seen before.
void appendStore(DWORD location, std::unordered_set<std::string>& seen, std::string& pem) {
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                   location | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG, L"ROOT");
  if (store == nullptr) return;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
    if (cert->dwCertEncodingType != X509_ASN_ENCODING) continue;
    std::string der(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
    if (!seen.insert(der).second) continue;
    DWORD size = 0;
    if (!CryptBinaryToStringA(cert->pbCertEncoded, cert->cbCertEncoded, CRYPT_STRING_BASE64HEADER, nullptr, &size))
      continue;
    std::string text(size, '\0');
    if (!CryptBinaryToStringA(cert->pbCertEncoded, cert->cbCertEncoded, CRYPT_STRING_BASE64HEADER, text.data(),
                              &size))
      continue;
    text.resize(size);  // the size written, without the terminating NUL
    pem += text;
  }
  CertCloseStore(store, 0);
}

}  // namespace

std::string systemCaCertificates() {
  std::unordered_set<std::string> seen;
  std::string pem;
  appendStore(CERT_SYSTEM_STORE_LOCAL_MACHINE, seen, pem);
  appendStore(CERT_SYSTEM_STORE_CURRENT_USER, seen, pem);
  return pem;
}

long systemSslOptions() { return CURLSSLOPT_REVOKE_BEST_EFFORT; }

}  // namespace pricing::net
