#include "app/access.hpp"

#include <array>
#include <optional>

#include "common/text.hpp"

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

net::Filter localHostFilter(std::string bindAddress) {
  return [bindAddress = std::move(bindAddress)](const net::Request& req, net::Response& res) {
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
  };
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

net::Handler requireApiKey(std::string key, net::Handler next) {
  return [key = std::move(key), next = std::move(next)](const net::Request& req, net::Response& res) {
    if (!apiKeyMatches(req, key)) return net::writePlainError(res, "401 Unauthorized", 401);
    next(req, res);
  };
}

net::QuickHandler requireApiKey(std::string key, net::QuickHandler next) {
  return [key = std::move(key), next = std::move(next)](const net::Request& req, net::Response& res) {
    if (!apiKeyMatches(req, key)) {
      net::writePlainError(res, "401 Unauthorized", 401);
      return true;
    }
    return next(req, res);
  };
}

net::AsyncHandler requireApiKey(std::string key, net::AsyncHandler next) {
  return [key = std::move(key), next = std::move(next)](net::Request& req, const std::shared_ptr<net::Response>& res,
                                                         net::Done done) {
    if (!apiKeyMatches(req, key)) {
      net::writePlainError(*res, "401 Unauthorized", 401);
      return done();
    }
    next(req, res, std::move(done));
  };
}

}  // namespace pricing::app
