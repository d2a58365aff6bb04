#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace pricing::net {

// A URL that can be sent: its parts and its normalised text.
struct Target {
  std::string scheme;     // "http" or "https"
  std::string authority;  // as written
  std::string host;       // no user info, no port, no IPv6 brackets, lower case
  std::string path;       // escaped, may be empty
  std::string query;      // rebuilt, empty for none
  std::string url;        // the text sent
};

struct UrlError {
  std::string text;
  // A URL that does not even parse is reported on its own; any other refusal is wrapped in the
  // request error ("Get \"url\": ...") like every failure that happens while sending.
  bool standalone = false;
};

// The URL normalised under rule 1 of sendOutbound, or why it cannot be sent.
std::expected<Target, UrlError> prepareUrl(const std::string& raw);

// The absolute URL a Location value points to, seen from base (RFC 3986 section 5.2.2). Not yet
// normalised: it goes through prepareUrl like the first URL.
std::string resolveReference(const Target& base, std::string_view location);

}  // namespace pricing::net
