#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pricing::net {

// Header fields as name and value, in order.
using Fields = std::vector<std::pair<std::string, std::string>>;

// Why the caller's headers cannot be sent (a field that could smuggle a second header or request
// line); none when they can.
std::optional<std::string> invalidHeader(const Fields& headers);

// The caller's fields that go out on a hop, in the caller's order: not User-Agent (see
// userAgentOf), not the fields the client decides itself, and Cookie and Authorization only while
// sendCredentials holds.
Fields forwardedFields(const Fields& headers, bool sendCredentials);

// The caller's last User-Agent, even an empty one (then none is sent), or fallback when it set none.
std::string userAgentOf(const Fields& headers, const std::string& fallback);

// The hand-set Cookie header. It goes out as written until an answer in the chain sets a cookie of
// the same name: from then on the store's cookie stands in for it and the rest are rebuilt.
// Kept out of curl's cookie engine, which knows no hand-set cookie that a received one replaces.
class HandSetCookies {
 public:
  explicit HandSetCookies(const Fields& headers);

  // An answer set the cookie `name`: the hand-set one of that name no longer goes out.
  void replacedByStore(const std::string& name);

  // The header's value as it goes out now; empty when there is none.
  std::string header() const;

 private:
  std::string original_;
  Fields pairs_;
  bool rebuilt_ = false;
};

}  // namespace pricing::net
