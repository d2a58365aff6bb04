#include "app/access.hpp"

#include <array>
#include <optional>

#include "common/text.hpp"
#include "handler/reply.hpp"

namespace pricing::app {

bool hostIsLocal(std::string_view host, std::string_view bindAddress) {
  if (host.empty()) return false;
  // A port, when there is one, follows the last colon after the name (or after "]").
  std::string_view name = host;
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && (host.front() != '[' || host.rfind(']') < colon)) {
    name = host.substr(0, colon);
    for (char c : host.substr(colon + 1))
      if (c < '0' || c > '9') return false;
  }
  static constexpr std::array<std::string_view, 3> kLocalNames{"localhost", "127.0.0.1", "[::1]"};
  for (std::string_view local : kLocalNames)
    if (equalsIgnoreAsciiCase(name, local)) return true;
  if (bindAddress.empty()) return false;
  if (bindAddress.find(':') == std::string_view::npos) return equalsIgnoreAsciiCase(name, bindAddress);
  return name.size() == bindAddress.size() + 2 && name.front() == '[' && name.back() == ']' &&
         equalsIgnoreAsciiCase(name.substr(1, bindAddress.size()), bindAddress);
}

bool apiKeyMatches(const net::Request& req, std::string_view key) {
  auto sent = req.headers.get("X-Api-Key");
  if (!sent || key.empty()) return false;
  // Every byte of the key is looked at, whatever the sent value holds, and nothing stops early.
  unsigned difference = sent->size() == key.size() ? 0u : 1u;
  for (size_t i = 0; i < key.size(); ++i) {
    unsigned char s = i < sent->size() ? static_cast<unsigned char>((*sent)[i]) : 0;
    difference |= s ^ static_cast<unsigned char>(key[i]);
  }
  return difference == 0;
}

namespace {

// Whether a loopback-bound service answers the request itself for its Host: 400 for two Host
// fields, 403 for a name that is not this machine's.
bool refuseHost(const net::Request& req, std::string_view bindAddress, net::Response& res) {
  std::optional<std::string_view> host;
  size_t hostFields = 0;
  for (const auto& [name, value] : req.headers.fields()) {
    if (!equalsIgnoreAsciiCase(name, "Host")) continue;
    ++hostFields;
    host = value;
  }
  // Two Host fields leave it to each reader which one counts (a proxy in front may have picked
  // the other): the request is malformed, and the connection ends as after any 400.
  if (hostFields > 1) {
    net::writePlainError(res, "400 Bad Request", 400);
    res.headers.set("Connection", "close");
    return true;
  }
  // A target in absolute form names the host itself, and the Host field is then ignored.
  if (req.authority) host = *req.authority;
  if (host && hostIsLocal(*host, bindAddress)) return false;
  net::writePlainError(res, "403 Forbidden: Host not allowed", 403);
  return true;
}

bool refuseWithoutKey(const net::Request& req, std::string_view key, net::Response& res) {
  if (key.empty() || apiKeyMatches(req, key)) return false;
  net::writePlainError(res, "401 Unauthorized", 401);
  return true;
}

}  // namespace

bool AccessPolicy::authorise(const net::Request& req, const net::Route* route, net::Response& res) const {
  if (settings_.loopbackOnly && refuseHost(req, settings_.bindAddress, res)) return true;
  if (route == nullptr) return false;
  switch (static_cast<Access>(route->access)) {
    case Access::open:
      return false;
    case Access::crossSite:
      setCorsHeaders(req, res);
      if (req.method == "OPTIONS") {
        res.status = 200;
        return true;
      }
      return refuseWithoutKey(req, settings_.apiKey, res);
    case Access::own:
      if (refuseWithoutKey(req, settings_.apiKey, res)) return true;
      if (req.method == route->method) return false;
      handler::JsonReply(405).message("method: use " + route->method).writeTo(res);
      return true;
  }
  return false;
}

net::Filter AccessPolicy::filter() const {
  return [policy = *this](const net::Request& req, const net::Route* route, net::Response& res) {
    return policy.authorise(req, route, res);
  };
}

void AccessPolicy::setCorsHeaders(const net::Request& req, net::Response& res) const {
  if (!settings_.allowedOrigins) {
    res.headers.set("Access-Control-Allow-Origin", "*");
  } else if (auto origin = req.headers.get("Origin")) {
    for (const std::string& allowed : *settings_.allowedOrigins) {
      if (equalsIgnoreAsciiCase(*origin, allowed)) {
        res.headers.set("Access-Control-Allow-Origin", *origin);
        break;
      }
    }
  }
  res.headers.set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
  res.headers.set("Access-Control-Allow-Headers", settings_.apiKey.empty()
                                                      ? "Content-Type, Authorization, X-Requested-With"
                                                      : "Content-Type, Authorization, X-Requested-With, X-Api-Key");
  // The answer depends on the Origin, with or without one that matched: a cache must not hand the
  // answer given to one site (or to none) to another.
  if (settings_.allowedOrigins) res.headers.set("Vary", "Origin");
}

}  // namespace pricing::app
