#pragma once

#include <string>
#include <string_view>

#include "net/http_server.hpp"

namespace pricing::app {

// Whether a Host header value names this machine the way a local client does: "localhost",
// "127.0.0.1", "[::1]" or the bound address itself (an IPv6 one in brackets), with or without a
// port, in any letter case.
bool hostIsLocal(std::string_view host, std::string_view bindAddress);

// The filter of a server bound to a loopback address: a request that has no Host, or a Host that
// hostIsLocal refuses, gets 403 "403 Forbidden: Host not allowed" (plain text) whatever its path.
// A page whose own name was pointed at 127.0.0.1 (DNS rebinding) reaches the port as if it were
// local, but its browser still sends that name as the Host. The host checked is the target's
// authority when the target is in absolute form ("GET http://host/path"), the Host field
// otherwise; a request with more than one Host field gets 400 "400 Bad Request" (plain text, and
// the connection is closed after it).
net::Filter localHostFilter(std::string bindAddress);

// Whether the request's X-Api-Key header is the key. The time taken depends on the key's length
// only, never on how much of the sent value matched.
bool apiKeyMatches(const net::Request& req, std::string_view key);

// The handler behind a key check: without the right X-Api-Key the answer is 401
// "401 Unauthorized" (plain text) and the handler does not run. The key must not be empty.
net::Handler requireApiKey(std::string key, net::Handler next);
net::QuickHandler requireApiKey(std::string key, net::QuickHandler next);
net::AsyncHandler requireApiKey(std::string key, net::AsyncHandler next);

}  // namespace pricing::app
