// The system's CA certificates on Linux: the bundle file libcurl was built to use.
#include "common/file.hpp"
#include "net/curl_api.hpp"
#include "net/system_ca.hpp"

namespace pricing::net {

namespace {

constexpr const char* kFallbackCaBundle = "/etc/ssl/certs/ca-certificates.crt";
// Every public CA's certificate together is a few hundred KiB; the cap only bounds a wrong path.
constexpr size_t kMaxBundleMiB = 16;

std::string bundlePath() {
  const auto& curl = curlApi();
  if (!curl) return kFallbackCaBundle;
  const CurlApi& lib = **curl;
  CURL* probe = lib.easy_init();
  std::string path = kFallbackCaBundle;
  char* found = nullptr;
  if (probe && lib.easy_getinfo(probe, CURLINFO_CAINFO, &found) == CURLE_OK && found && *found) path = found;
  if (probe) lib.easy_cleanup(probe);
  return path;
}

}  // namespace

std::string systemCaCertificates() { return readWholeFile(bundlePath(), kMaxBundleMiB).value_or(""); }

// OpenSSL checks no revocation here: nothing to set.
long systemSslOptions() { return 0; }

}  // namespace pricing::net
