/*
 * Turns the caller's header list into what a single hop sends. sendOutbound calls invalidHeader
 * once before the first hop; after that Chain::prepareHop asks anew on each hop for the forwarded
 * fields and the user agent. HandSetCookies holds the only state: it lasts for the whole chain,
 * and what replacedByStore removes stays out of later hops.
 */
#include "net/request_headers.hpp"

#include <algorithm>
#include <string_view>

#include "common/quoting.hpp"
#include "common/text.hpp"

namespace pricing::net {
namespace {

// Headers this client decides itself; a caller's copy would clash with them.
bool isOwnHeader(std::string_view name) {
  for (std::string_view own : {"Content-Type", "Content-Length", "Connection", "Accept-Encoding", "Expect",
                               "Transfer-Encoding", "Cookie", "User-Agent"})
    if (equalsIgnoreAsciiCase(name, own)) return true;
  return false;
}

// Credentials the caller set for the first host; they do not follow a redirect elsewhere.
bool isCredentialHeader(std::string_view name) {
  return equalsIgnoreAsciiCase(name, "Cookie") || equalsIgnoreAsciiCase(name, "Authorization");
}

// The "name=value" pairs of a Cookie header, blanks around each part trimmed, nameless ones left out.
Fields splitCookiePairs(std::string_view rest) {
  Fields pairs;
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    std::string_view piece = trimBlanks(rest.substr(0, semi));
    rest.remove_prefix(semi == std::string_view::npos ? rest.size() : semi + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string name(trimBlanks(piece.substr(0, eq)));
    // Only the first '=' splits, so "a=b=c" gives "a" and "b=c"; a piece without one becomes a
    // name with an empty value.
    std::string value(eq == std::string_view::npos ? std::string_view() : trimBlanks(piece.substr(eq + 1)));
    if (!name.empty()) pairs.emplace_back(std::move(name), std::move(value));
  }
  return pairs;
}

}  // namespace

std::optional<std::string> invalidHeader(const Fields& headers) {
  for (const auto& [name, value] : headers) {
    // all_of holds for an empty range, hence the separate test for an empty name.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(c); }))
      return "invalid header field name " + quoted(name);
    // The explicit length 3 keeps the NUL in the searched set; without it the view would end
    // before that byte.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return "invalid header field value for " + quoted(name);
  }
  return std::nullopt;
}

Fields forwardedFields(const Fields& headers, bool sendCredentials) {
  Fields out;
  for (const auto& field : headers) {
    const std::string& name = field.first;
    // Cookie and User-Agent are left out whatever sendCredentials says, since the hop carries them
    // in fields of its own.
    if (equalsIgnoreAsciiCase(name, "User-Agent") || isOwnHeader(name)) continue;
    if (!sendCredentials && isCredentialHeader(name)) continue;
    out.push_back(field);
  }
  return out;
}

std::string userAgentOf(const Fields& headers, const std::string& fallback) {
  std::string userAgent = fallback;
  for (const auto& [name, value] : headers)
    if (equalsIgnoreAsciiCase(name, "User-Agent")) userAgent = value;
  return userAgent;
}

HandSetCookies::HandSetCookies(const Fields& headers) {
  for (const auto& [name, value] : headers) {
    if (!equalsIgnoreAsciiCase(name, "Cookie") || value.empty()) continue;
    if (!original_.empty()) original_ += "; ";
    original_ += value;
  }
  pairs_ = splitCookiePairs(original_);
}

void HandSetCookies::replacedByStore(const std::string& name) {
  // Names match case-sensitively and every duplicate goes. Without a match rebuilt_ keeps its
  // value, so an untouched header still goes out as written.
  if (std::erase_if(pairs_, [&](const auto& p) { return p.first == name; }) > 0) rebuilt_ = true;
}

std::string HandSetCookies::header() const {
  if (!rebuilt_) return original_;
  std::vector<std::string> pieces;
  for (const auto& [name, value] : pairs_) pieces.push_back(name + "=" + value);
  // Rebuilding sorts the pairs: "c=3; b=2; a=1" becomes "a=1; b=2" once "c" is replaced. If no
  // pair is left the result is empty, not original_.
  std::sort(pieces.begin(), pieces.end());
  std::string out;
  for (const auto& p : pieces) out += (out.empty() ? "" : "; ") + p;
  return out;
}

}  // namespace pricing::net
