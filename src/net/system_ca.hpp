#pragma once

#include <string>

namespace pricing::net {

// The certificates this system trusts for TLS servers, as PEM text (empty when none can be read):
// on Linux the CA bundle libcurl was built to use; on Windows the certificates of the local
// machine's and the current user's "ROOT" stores. The outbound client joins a configured extra CA
// file to these, so that the extra file adds to the system's trust instead of replacing it.
std::string systemCaCertificates();

// CURLOPT_SSL_OPTIONS bits this platform's TLS backend needs (0: none). On Windows, Schannel checks
// revocation and by default fails when it cannot find out (no distribution point in a private
// CA's certificates, an unreachable revocation server); there a certificate still fails when it
// is known to be revoked, but not for want of an answer.
long systemSslOptions();

}  // namespace pricing::net
