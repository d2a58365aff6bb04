#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pricing::net {

// Where a request goes, as far as cookies care.
struct CookieOrigin {
  bool secure = false;  // https
  std::string host;     // lower case, without port or IPv6 brackets
  std::string path;     // starts with "/", without the query
};

// The cookies of one outbound request and its redirect hops. Starts empty, is filled from the
// Set-Cookie fields of each answer and read back for each later hop by the usual browser rules:
// host-only cookies or Domain cookies that domain-match, path prefix, Secure only over https,
// Max-Age <= 0 or a past Expires deletes. No public-suffix list: the jar lives for one call to
// hosts the caller chose, so a "Domain=com" cookie can do no harm beyond that call.
// Not thread-safe: one jar belongs to one sendOutbound call.
class CookieJar {
 public:
  using Clock = std::chrono::system_clock;

  // Stores, replaces or deletes the cookie set by one Set-Cookie value received from `from`. A value
  // the rules refuse (no "=", bad name or value, a Domain that does not cover the host) is ignored.
  void receive(const CookieOrigin& from, std::string_view setCookie, Clock::time_point now);

  // The cookies that go to `to`, longest path first, then oldest first.
  std::vector<std::pair<std::string, std::string>> cookiesFor(const CookieOrigin& to, Clock::time_point now) const;

 private:
  struct Entry {
    std::string name;
    std::string value;
    std::string domain;
    std::string path;
    bool hostOnly = true;
    bool secure = false;
    std::optional<Clock::time_point> expires;  // nullopt: lives as long as the jar
    std::uint64_t created = 0;                 // order of first storing, kept on replacement
  };
  std::vector<Entry> entries_;
  std::uint64_t nextSeq_ = 0;
};

// Name of the cookie a Set-Cookie value sets; nullopt when the value sets none.
std::optional<std::string> setCookieName(std::string_view setCookie);

// Whether `host` is `parent` or a subdomain of it ("a.b.example" of "example"). Both lower case,
// without port.
bool isDomainOrSubdomain(std::string_view host, std::string_view parent);

}  // namespace pricing::net
