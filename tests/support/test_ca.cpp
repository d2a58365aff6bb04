/*
 * Builds a small certificate chain in memory with OpenSSL: a self-signed CA, then a server
 * certificate issued by it, both with new P-256 keys. makeTestPki() creates each certificate, adds
 * its extensions and signs it last, then encodes the results as PEM and writes three files.
 * Helpers report failure as null, false or empty text, and makeTestPki() turns that into an error
 * message.
 */
#include "support/test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>

namespace pricing::testing {
namespace {

// Lets unique_ptr release OpenSSL objects with their own free functions, so each early return
// cleans up; a null pointer never reaches Free.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using BigNum = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

// Reports the oldest queued OpenSSL error and then empties the queue, so a later failure does not
// show a stale one. With nothing queued, the text is the caller's alone.
std::string opensslError(const std::string& what) {
  unsigned long code = ERR_get_error();
  char buf[256] = {};
  if (code) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return what + (code ? std::string(": ") + buf : std::string());
}

// Gives two digits per byte, so 6 bytes make 12 characters and 0xa7 becomes a7. The buffer limits
// the count to 32 bytes.
std::string randomHex(int bytes) {
  unsigned char raw[32] = {};
  RAND_bytes(raw, bytes);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < bytes; ++i) {
    out += hex[raw[i] >> 4];
    out += hex[raw[i] & 0xf];
  }
  return out;
}

Key newKey() { return Key(EVP_EC_gen("P-256")); }

// Adds one extension written in openssl.cnf syntax ("critical,CA:TRUE").
bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The values "hash" and "keyid" are computed from the certificates in this context, so it must
  // name the right issuer and subject.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Extension ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A certificate for `key`, named `commonName`, issued by `issuer` (itself when null) and signed
// with `issuerKey`; the extensions are added by the caller before signing.
Cert newCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  BigNum serial(BN_new());
  if (!serial || !BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
    return nullptr;
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Version numbers count from zero, so 2 means X.509 v3, which extensions need. The order of this
  // chain matters: a self-issued certificate copies its own subject as issuer, so the CN entry has
  // to be added first.
  if (X509_set_version(cert.get(), 2) != 1 ||
      !X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                                  -1, -1, 0) ||
      X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) != 1 ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600) || X509_set_pubkey(cert.get(), key) != 1)
    return nullptr;
  return cert;
}

std::string pemOf(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO, so they are copied out before it is freed on return.
  return std::string(data, static_cast<size_t>(len));
}

std::string pemOf(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

bool writeFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Flushing first brings out write errors, such as a full disk, that the buffered stream has not
  // met yet.
  return static_cast<bool>(out.flush());
}

}  // namespace

std::expected<TestPki, std::string> makeTestPki(const std::filesystem::path& dir,
                                                const std::vector<std::string>& dnsNames,
                                                const std::vector<std::string>& ipAddresses) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("cannot create " + dir.string() + ": " + ec.message());

  Key caKey = newKey();
  Key serverKey = newKey();
  if (!caKey || !serverKey) return std::unexpected(opensslError("key generation failed"));

  Cert ca = newCertificate(caKey.get(), "goods-pricing test CA " + randomHex(6), nullptr);
  // X509_sign has to come last because the signature covers the extensions. It returns the
  // signature's length, so failure is tested as 0 or less.
  if (!ca || !addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(ca.get(), caKey.get(), EVP_sha256()) <= 0)
    return std::unexpected(opensslError("CA certificate failed"));

  std::string altNames;
  // For the DNS names a.test and b.test this builds DNS:a.test,DNS:b.test, with a comma only once
  // something is there.
  for (const auto& dns : dnsNames) altNames += (altNames.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : ipAddresses) altNames += (altNames.empty() ? "IP:" : ",IP:") + ip;
  const std::string commonName = dnsNames.empty() ? (ipAddresses.empty() ? "server" : ipAddresses[0]) : dnsNames[0];
  Cert server = newCertificate(serverKey.get(), commonName, ca.get());
  // The authority key identifier is taken from the CA's subject key identifier, so the CA must
  // already carry that extension. With no names at all, the alternative-name extension is left
  // out.
  if (!server || !addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature") ||
      !addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      !addExtension(server.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      !addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always") ||
      (!altNames.empty() && !addExtension(server.get(), ca.get(), NID_subject_alt_name, altNames)) ||
      X509_sign(server.get(), caKey.get(), EVP_sha256()) <= 0)
    return std::unexpected(opensslError("server certificate failed"));

  TestPki pki;
  pki.caPem = pemOf(ca.get());
  pki.caFile = (dir / "ca.pem").string();
  pki.certFile = (dir / "server.pem").string();
  pki.keyFile = (dir / "server.key").string();
  const std::string serverPem = pemOf(server.get());
  const std::string keyPem = pemOf(serverKey.get());
  if (pki.caPem.empty() || serverPem.empty() || keyPem.empty())
    return std::unexpected(opensslError("PEM encoding failed"));
  if (!writeFile(pki.caFile, pki.caPem) || !writeFile(pki.certFile, serverPem) || !writeFile(pki.keyFile, keyPem))
    return std::unexpected("cannot write the PEM files into " + dir.string());
  return pki;
}

}  // namespace pricing::testing
