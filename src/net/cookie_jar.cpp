/*
 * Parses Set-Cookie values and keeps the resulting cookies in memory for matching against later
 * requests. receive() parses a value, settles its path, domain and expiry against the answering
 * origin, then replaces, deletes or appends an entry. cookiesFor() filters those entries by
 * expiry, host, path and scheme and sorts the rest. Both need hosts already in lower case, since
 * only the Domain attribute is lowered here.
 */
#include "net/cookie_jar.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>  // inet_pton
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <charconv>
#include <string>

#include "common/text.hpp"
#include "net/curl_api.hpp"

namespace pricing::net {
namespace {

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

bool isValidName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(c); });
}

// A cookie value may come in double quotes; inside, only printable ASCII other than '"', ';' and '\'.
std::optional<std::string> cookieValue(std::string_view raw) {
  // The length check keeps a lone quote from counting as both ends; it stays and is refused by the
  // loop below.
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  for (unsigned char c : raw)
    if (c < 0x20 || c >= 0x7f || c == '"' || c == ';' || c == '\\') return std::nullopt;
  return std::string(raw);
}

bool isIpAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

struct SetCookie {
  std::string name;
  std::string value;
  std::string domain;  // as given, empty when absent
  std::string path;    // as given, empty when absent
  bool secure = false;
  std::optional<long long> maxAge;  // seconds; <= 0 asks for deletion
  std::optional<CookieJar::Clock::time_point> expires;
};

std::optional<SetCookie> parseSetCookie(std::string_view line) {
  // Splitting yields at least one part even for an empty line, so parts[0] below exists.
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t semi = line.find(';', start);
    parts.push_back(
        trimBlanks(line.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start)));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  // The first '=' divides name from value, so "k=a=b" gives k the value "a=b".
  size_t eq = parts[0].find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  SetCookie c;
  c.name = std::string(trimBlanks(parts[0].substr(0, eq)));
  if (!isValidName(c.name)) return std::nullopt;
  auto value = cookieValue(trimBlanks(parts[0].substr(eq + 1)));
  if (!value) return std::nullopt;
  c.value = std::move(*value);

  for (size_t i = 1; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    if (part.empty()) continue;
    size_t aeq = part.find('=');
    // Without '=' aeq is npos and substr takes the whole part, which is how a bare "Secure" is
    // recognised.
    std::string attr = lowered(trimBlanks(part.substr(0, aeq)));
    std::string_view val = aeq == std::string_view::npos ? std::string_view() : trimBlanks(part.substr(aeq + 1));
    if (attr == "secure") {
      c.secure = true;
    } else if (attr == "domain") {
      c.domain = std::string(val);
    } else if (attr == "path") {
      c.path = std::string(val);
    } else if (attr == "max-age") {
      long long secs = 0;
      // The whole value must be a number: "60" passes, "60s" and "060" are skipped, leaving any
      // earlier Max-Age in force.
      auto [end, ec] = std::from_chars(val.data(), val.data() + val.size(), secs);
      // A leading zero on a non-zero number is not a valid delta-seconds; ignore the attribute.
      if (ec != std::errc() || end != val.data() + val.size() || (secs != 0 && val.front() == '0')) continue;
      c.maxAge = secs;
    } else if (attr == "expires") {
      std::string text(val);
      // curl's date reader knows every form servers send; without libcurl the date is unreadable.
      const auto& curl = curlApi();
      time_t t = curl ? (*curl)->getdate(text.c_str(), nullptr) : -1;
      if (t != -1) c.expires = CookieJar::Clock::from_time_t(t);
    }
  }
  return c;
}

// The directory of the request path, which a cookie without a usable Path attribute is bound to.
std::string defaultPath(const std::string& requestPath) {
  if (requestPath.empty() || requestPath.front() != '/') return "/";
  // "/a/b" gives "/a", while "/a" has its only slash at 0 and gives "/".
  size_t slash = requestPath.rfind('/');
  return slash == 0 ? "/" : requestPath.substr(0, slash);
}

bool pathMatches(const std::string& requestPath, const std::string& cookiePath) {
  if (requestPath == cookiePath) return true;
  if (!requestPath.starts_with(cookiePath)) return false;
  // The prefix must end at a segment border: "/shop" covers "/shop/1" but not "/shopping". The
  // index is in range because equal paths returned above.
  return cookiePath.back() == '/' || requestPath[cookiePath.size()] == '/';
}

}  // namespace

bool isDomainOrSubdomain(std::string_view host, std::string_view parent) {
  if (host == parent) return true;
  // An IPv6 address is never a subdomain of anything.
  if (host.find(':') != std::string_view::npos || parent.empty()) return false;
  // The character before the suffix must be a dot: for parent "example.com", "a.example.com"
  // passes and "badexample.com" fails on its 'd'.
  return host.size() > parent.size() && host.ends_with(parent) && host[host.size() - parent.size() - 1] == '.';
}

std::optional<std::string> setCookieName(std::string_view setCookie) {
  auto parsed = parseSetCookie(setCookie);
  if (!parsed) return std::nullopt;
  return std::move(parsed->name);
}

void CookieJar::receive(const CookieOrigin& from, std::string_view setCookie, Clock::time_point now) {
  auto c = parseSetCookie(setCookie);
  if (!c) return;

  Entry e;
  e.name = c->name;
  e.value = c->value;
  e.secure = c->secure;
  e.path = (!c->path.empty() && c->path.front() == '/') ? c->path : defaultPath(from.path);
  if (c->domain.empty()) {
    e.domain = from.host;
  } else if (isIpAddress(from.host)) {
    // An address has no parent domains, so Domain may only repeat it exactly, and the cookie stays
    // host-only.
    if (c->domain != from.host) return;
    e.domain = from.host;
  } else {
    std::string domain = lowered(c->domain);
    // One leading dot is dropped, so ".example.com" equals "example.com"; a bare "." becomes empty
    // and is refused next.
    if (domain.front() == '.') domain.erase(0, 1);
    if (domain.empty() || domain.front() == '.' || domain.back() == '.') return;
    // A host may only set cookies for itself or a domain above it.
    if (!isDomainOrSubdomain(from.host, domain)) return;
    e.domain = std::move(domain);
    e.hostOnly = false;
  }

  // Max-Age outranks Expires whatever their order in the value; with neither, expires stays unset.
  bool remove = false;
  if (c->maxAge) {
    if (*c->maxAge <= 0)
      remove = true;
    else
      e.expires = now + std::chrono::seconds(*c->maxAge);
  } else if (c->expires) {
    if (*c->expires <= now)
      remove = true;
    else
      e.expires = c->expires;
  }

  // Name, domain and path together identify a cookie. hostOnly is not compared, so a Domain cookie
  // can replace a host-only one of the same domain.
  auto same = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& old) {
    return old.name == e.name && old.domain == e.domain && old.path == e.path;
  });
  if (remove) {
    if (same != entries_.end()) entries_.erase(same);
    return;
  }
  if (same != entries_.end()) {
    // Must be copied before the assignment below overwrites the old entry.
    e.created = same->created;
    *same = std::move(e);
  } else {
    e.created = nextSeq_++;
    entries_.push_back(std::move(e));
  }
}

std::vector<std::pair<std::string, std::string>> CookieJar::cookiesFor(const CookieOrigin& to,
                                                                       Clock::time_point now) const {
  std::vector<const Entry*> chosen;
  for (const Entry& e : entries_) {
    // Expired entries are passed over but stay stored, as this method is const.
    if (e.expires && *e.expires <= now) continue;
    bool domainOk = e.hostOnly ? to.host == e.domain : isDomainOrSubdomain(to.host, e.domain);
    if (!domainOk || !pathMatches(to.path.empty() ? "/" : to.path, e.path)) continue;
    if (e.secure && !to.secure) continue;
    chosen.push_back(&e);
  }
  // "/a/b" goes before "/a". Sequence numbers are unique, so ties are fully settled although
  // std::sort is not stable.
  std::sort(chosen.begin(), chosen.end(), [](const Entry* a, const Entry* b) {
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    return a->created < b->created;
  });
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(chosen.size());
  for (const Entry* e : chosen) out.emplace_back(e->name, e->value);
  return out;
}

}  // namespace pricing::net
