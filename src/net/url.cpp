// URLs are parsed, resolved and normalised here rather than with curl's URL API: the text sent must
// be exactly the normalised text of rule 1, which that API would rewrite in its own way.
#include "net/url.hpp"

#include <cctype>
#include <optional>

#include "common/quoting.hpp"
#include "common/text.hpp"
#include "net/form.hpp"
#include "net/outbound.hpp"

namespace pricing::net {
namespace {

// The query as the marketplace expects it: pairs decoded and re-encoded one way, keys sorted, so the
// same search always reads the same. Pieces that cannot be decoded safely are dropped.
std::string rebuildQuery(std::string_view query) { return encodeQuery(parseQuery(query).values); }

// Bytes a request line cannot carry as they are; everything else in the path is left as written.
std::string escapePath(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  static constexpr std::string_view unsafe = "\"<>\\^`{|}";
  std::string out;
  for (unsigned char c : path) {
    if (c <= 0x20 || c >= 0x7f || unsafe.find(static_cast<char>(c)) != std::string_view::npos) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A URL or relative reference split as in RFC 3986, without its fragment.
struct Reference {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
};

// The scheme at the front of s, taken off s with its ':'; none when s does not start with one.
std::optional<std::string> takeScheme(std::string_view& s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return std::nullopt;
  size_t i = 1;
  while (i < s.size() &&
         (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '+' || s[i] == '-' || s[i] == '.'))
    ++i;
  if (i == s.size() || s[i] != ':') return std::nullopt;
  std::string scheme(s.substr(0, i));
  s.remove_prefix(i + 1);
  return scheme;
}

Reference splitReference(std::string_view s) {
  Reference r;
  s = s.substr(0, s.find('#'));
  r.scheme = takeScheme(s);
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    size_t end = s.find_first_of("/?");
    r.authority = std::string(s.substr(0, end));
    s.remove_prefix(end == std::string_view::npos ? s.size() : end);
  }
  size_t q = s.find('?');
  r.path = std::string(s.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(s.substr(q + 1));
  return r;
}

// Host of an authority: no user info, no port, no IPv6 brackets, lower case.
std::string hostOf(std::string_view authority) {
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    host = authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else {
    host = authority.substr(0, authority.rfind(':'));
  }
  std::string out(host);
  for (char& c : out) c = asciiLower(c);
  return out;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  auto dropLastSegment = [&out] {
    size_t slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      dropLastSegment();
    } else if (in == "/..") {
      in = "/";
      dropLastSegment();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      size_t next = in.find('/', in.front() == '/' ? 1 : 0);
      std::string_view segment = in.substr(0, next);
      out += segment;
      in.remove_prefix(segment.size());
    }
  }
  return out;
}

}  // namespace

std::expected<Target, UrlError> prepareUrl(const std::string& raw) {
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7f)
      return std::unexpected(UrlError{"parse " + quoted(raw) + ": net/url: invalid control character in URL", true});
  Reference r = splitReference(raw);
  Target t;
  for (char c : r.scheme.value_or("")) t.scheme += asciiLower(c);
  if (t.scheme != "http" && t.scheme != "https")
    return std::unexpected(UrlError{"unsupported protocol scheme " + quoted(t.scheme)});
  if (r.authority) t.host = hostOf(*r.authority);
  if (t.host.empty()) return std::unexpected(UrlError{"http: no Host in request URL"});
  t.authority = *r.authority;
  t.path = escapePath(r.path);
  t.query = rebuildQuery(r.query.value_or(""));
  t.url = t.scheme + "://" + t.authority + t.path;
  if (!t.query.empty()) t.url += "?" + t.query;
  return t;
}

std::string resolveReference(const Target& base, std::string_view location) {
  Reference r = splitReference(location);
  std::string scheme = base.scheme;
  std::optional<std::string> authority = base.authority;
  std::string path;
  std::optional<std::string> query = r.query;
  if (r.scheme) {
    scheme = *r.scheme;
    authority = r.authority;
    path = removeDotSegments(r.path);
  } else if (r.authority) {
    authority = r.authority;
    path = removeDotSegments(r.path);
  } else if (r.path.empty()) {
    path = base.path;
    if (!query && !base.query.empty()) query = base.query;
  } else if (r.path.front() == '/') {
    path = removeDotSegments(r.path);
  } else {
    std::string merged = base.path.empty() ? "/" + r.path : base.path.substr(0, base.path.rfind('/') + 1) + r.path;
    path = removeDotSegments(merged);
  }
  std::string out = scheme + ":";
  if (authority) out += "//" + *authority;
  out += path;
  if (query) out += "?" + *query;
  return out;
}

NormalisedUrl normaliseUrl(const std::string& url) {
  auto target = prepareUrl(url);
  if (!target) return NormalisedUrl{std::nullopt, std::move(target.error().text)};
  return NormalisedUrl{std::move(target->url), {}};
}

}  // namespace pricing::net
