// libcurl on Windows: linked in statically (Schannel TLS, no further libraries to map).
#include "net/curl_api.hpp"

namespace pricing::net {

namespace {

const CurlApi* init() {
  static const CurlApi api{&curl_easy_init,     &curl_easy_cleanup, &curl_easy_setopt,
                           &curl_easy_perform,  &curl_easy_getinfo, &curl_easy_strerror,
                           &curl_slist_append,  &curl_slist_free_all, &curl_getdate};
  // A failed global init shows up as a failed curl_easy_init on every request, which is reported.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  return &api;
}

}  // namespace

const Result<const CurlApi*>& curlApi() {
  static const Result<const CurlApi*> api = init();
  return api;
}

}  // namespace pricing::net
