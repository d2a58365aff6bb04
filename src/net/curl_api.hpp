#pragma once

#include <curl/curl.h>

#include "common/error.hpp"

namespace pricing::net {

// The libcurl entry points the outbound client uses. On Linux the library is loaded on first use
// rather than at start: a service that has not yet called the marketplace does not map libcurl
// and what comes with it (the TLS, SSH, LDAP, Kerberos and RTMP libraries), about 7 MiB of
// resident pages. On Windows libcurl is linked in statically and these are its own functions.
struct CurlApi {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_getdate) getdate;
};

// The entry points, with libcurl loaded and globally initialised on the first call (the same
// object on every call, so the hot paths of a transfer pay nothing for asking again); the error
// says why the library could not be loaded ("load libcurl: libcurl.so.4: cannot open shared
// object file: No such file or directory").
const Result<const CurlApi*>& curlApi();

}  // namespace pricing::net
