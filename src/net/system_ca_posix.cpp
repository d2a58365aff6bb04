// The system's CA certificates on Linux: the bundle file libcurl was built to use.
#include <curl/curl.h>

#include <fstream>
#include <sstream>

#include "net/system_ca.hpp"

namespace pricing::net {

namespace {

constexpr const char* kFallbackCaBundle = "/etc/ssl/certs/ca-certificates.crt";

std::string bundlePath() {
  CURL* probe = curl_easy_init();
  std::string path = kFallbackCaBundle;
  char* found = nullptr;
  if (probe && curl_easy_getinfo(probe, CURLINFO_CAINFO, &found) == CURLE_OK && found && *found) path = found;
  if (probe) curl_easy_cleanup(probe);
  return path;
}

}  // namespace

std::string systemCaCertificates() {
  std::ifstream in(bundlePath(), std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// OpenSSL checks no revocation here: nothing to set.
long systemSslOptions() { return 0; }

}  // namespace pricing::net
