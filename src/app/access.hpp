#pragma once

#include <string>
#include <string_view>

#include "config/config.hpp"
#include "net/http_server.hpp"

namespace pricing::app {

// Who may use a route, which decides what AccessPolicy::authorise asks of a request to it. Kept in
// net::Route::access.
enum class Access : int {
  // The console's files (they hold no data; the API calls they make are checked on their own
  // routes) and unknown paths: the Host check only.
  open = 0,
  // The nine routes the shop calls, whose answers its pages (and, by default, any page) may read:
  // CORS headers, the OPTIONS preflight answered without the key, the key for everything else.
  crossSite,
  // The service's own routes: the key, one method (a JSON code 405 for another), no CORS headers,
  // so a page of another site can read none of them.
  own,
};

// Whether a Host header value names this machine the way a local client does: "localhost",
// "127.0.0.1", "[::1]" or the bound address itself (an IPv6 one in brackets), with or without a
// port, in any letter case.
bool hostIsLocal(std::string_view host, std::string_view bindAddress);

// Whether the request's X-Api-Key header is the key. The time taken depends on the key's length
// only, never on how much of the sent value matched.
bool apiKeyMatches(const net::Request& req, std::string_view key);

// The access settings (bind_address, allowed_origins, api_key) as the one check every request
// passes before its route's handler runs, on the network thread that read it. With none of the
// settings, every request passes and the cross-site routes answer "*".
class AccessPolicy {
 public:
  explicit AccessPolicy(config::AccessSettings settings) : settings_(std::move(settings)) {}

  // How a request is authorised; true when this has answered it (nothing else runs), false when
  // the route's handler runs, with what this put in res kept in its answer. In this order:
  // 1. Bound to a loopback address, every request (unknown paths and the console's files too) must
  //    name this machine: more than one Host field gets 400 "400 Bad Request" (plain text, the
  //    connection closed after it); no Host, or one hostIsLocal refuses, gets 403
  //    "403 Forbidden: Host not allowed" (plain text). A page whose own name was pointed at
  //    127.0.0.1 (DNS rebinding) reaches the port as if it were local, but its browser still sends
  //    that name. A target in absolute form ("GET http://host/path") is judged by its authority,
  //    and the Host field is then ignored.
  // 2. An unknown path (route nullptr) or an open route: nothing more.
  // 3. crossSite: the CORS headers go on every answer, refusals included, so the shop's page can
  //    read them; "OPTIONS" (exactly that, upper case: the browser's preflight, sent without the
  //    key) is answered 200 with an empty body. Then the key.
  // 4. own: the key, then the route's one method.
  // The key, when one is set: without the right X-Api-Key the answer is 401 "401 Unauthorized"
  // (plain text).
  bool authorise(const net::Request& req, const net::Route* route, net::Response& res) const;

  // authorise as the router's filter; the policy is copied into it.
  net::Filter filter() const;

 private:
  void setCorsHeaders(const net::Request& req, net::Response& res) const;

  config::AccessSettings settings_;
};

}  // namespace pricing::app
