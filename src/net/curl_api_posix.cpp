// libcurl on Linux: loaded with the dynamic loader when the first outbound request needs it.
#include <dlfcn.h>

#include <string>
#include <type_traits>

#include "net/curl_api.hpp"

namespace pricing::net {

namespace {

// The library's name by its ABI version, as the libcurl4 package installs it.
constexpr const char* kLibrary = "libcurl.so.4";

Result<const CurlApi*> load() {
  // Never closed: libcurl and OpenSSL keep global state for the life of the process.
  void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    return fail("load libcurl: " + std::string(why ? why : kLibrary));
  }
  static CurlApi api{};
  std::string missing;
  auto find = [&](auto& entry, const char* name) {
    entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(dlsym(lib, name));
    if (entry == nullptr && missing.empty()) missing = name;
  };
  find(api.easy_init, "curl_easy_init");
  find(api.easy_cleanup, "curl_easy_cleanup");
  find(api.easy_setopt, "curl_easy_setopt");
  find(api.easy_perform, "curl_easy_perform");
  find(api.easy_getinfo, "curl_easy_getinfo");
  find(api.easy_strerror, "curl_easy_strerror");
  find(api.slist_append, "curl_slist_append");
  find(api.slist_free_all, "curl_slist_free_all");
  find(api.getdate, "curl_getdate");
  decltype(&::curl_global_init) globalInit = nullptr;
  find(globalInit, "curl_global_init");
  if (!missing.empty()) return fail("load libcurl: " + std::string(kLibrary) + " lacks " + missing);
  // A failed global init shows up as a failed curl_easy_init on every request, which is reported.
  globalInit(CURL_GLOBAL_DEFAULT);
  return &api;
}

}  // namespace

const Result<const CurlApi*>& curlApi() {
  static const Result<const CurlApi*> loaded = load();
  return loaded;
}

}  // namespace pricing::net
