// sendOutbound: the redirect loop and the cookies along a chain. URLs are in url.cpp, the caller's
// headers in request_headers.cpp, one exchange with libcurl in curl_exchange.cpp and the
// certificate settings in outbound_settings.cpp.
#include "net/outbound.hpp"

#include <cctype>
#include <expected>
#include <memory>

#include "common/error.hpp"
#include "common/quoting.hpp"
#include "common/text.hpp"
#include "net/cookie_jar.hpp"
#include "net/curl_api.hpp"
#include "net/curl_exchange.hpp"
#include "net/request_headers.hpp"
#include "net/url.hpp"

namespace pricing::net {
namespace {

constexpr int kMaxRedirects = 10;

// "GET" -> "Get": the operation word of a request error.
std::string methodWord(const std::string& method) {
  std::string out;
  for (char c : method)
    out += out.empty() ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : asciiLower(c);
  return out;
}

OutboundResult failed(std::string text) { return OutboundResult{{std::move(text)}, std::nullopt}; }

// 'Get "url": cause'.
std::string requestError(const std::string& op, const std::string& url, const std::string& cause) {
  return Error::wrap(op + " " + quoted(url), Error(cause)).message();
}

// The entry for a URL that cannot be sent.
std::string urlFailure(const std::string& op, const std::string& url, const UrlError& e) {
  return e.standalone ? e.text : requestError(op, url, e.text);
}

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

CookieOrigin originOf(const Target& t) {
  return CookieOrigin{t.scheme == "https", t.host, t.path.empty() ? "/" : t.path};
}

// The answer as the caller gets it.
OutboundResponse responseOf(Answer answer) {
  OutboundResponse response;
  response.status = static_cast<int>(answer.status);
  response.statusText = std::move(answer.statusText);
  bool inflated = false;
  for (const auto& [name, value] : answer.fields)
    if (equalsIgnoreAsciiCase(name, "Content-Encoding") && equalsIgnoreAsciiCase(trimBlanks(value), "gzip"))
      inflated = true;
  for (auto& [name, value] : answer.fields) {
    // The body handed back is inflated, so the encoding and the wire length no longer describe it.
    if (inflated && (equalsIgnoreAsciiCase(name, "Content-Encoding") || equalsIgnoreAsciiCase(name, "Content-Length")))
      continue;
    response.headers.add(name, std::move(value));
  }
  response.body = std::move(answer.body);
  return response;
}

// The fields of an answer that steer the chain.
struct Steering {
  std::vector<std::string> setCookies;
  std::optional<std::string> location;  // the first Location field
};

Steering steeringOf(const Fields& fields) {
  Steering s;
  for (const auto& [name, value] : fields) {
    if (equalsIgnoreAsciiCase(name, "Set-Cookie")) s.setCookies.push_back(value);
    if (equalsIgnoreAsciiCase(name, "Location") && !s.location) s.location = value;
  }
  return s;
}

// 301, 302 and 303 turn the next hop into a bodiless GET (HEAD stays HEAD); 307 and 308 keep both.
// Done here because curl only makes this change while it follows redirects itself.
void applyRedirectMethod(Hop& hop, long status) {
  if (status != 301 && status != 302 && status != 303) return;
  if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
  hop.formBody.reset();
  hop.jsonBody.reset();
}

// One request and its redirects: the state carried from hop to hop.
class Chain {
 public:
  Chain(const OutboundRequest& request, const PreparedSettings& settings, std::string op, std::string firstHost)
      : request_(request), settings_(settings), op_(std::move(op)), firstHost_(std::move(firstHost)),
        handSet_(request.headers) {}

  OutboundResult run(Hop hop);

 private:
  void prepareHop(Hop& hop, const CookieOrigin& origin) const;
  std::expected<Target, std::string> nextTarget(const std::string& url, const Steering& steering);

  const OutboundRequest& request_;
  const PreparedSettings& settings_;
  const std::string op_;
  const std::string firstHost_;
  HandSetCookies handSet_;
  bool credentialsDropped_ = false;  // once dropped, the hand-set credentials stay dropped
  CookieJar jar_;
};

// The header fields of the next hop: the credentials and the cookies change along the chain.
void Chain::prepareHop(Hop& hop, const CookieOrigin& origin) const {
  hop.fields = forwardedFields(request_.headers, !credentialsDropped_);
  hop.userAgent = userAgentOf(request_.headers, settings_.userAgent);
  hop.cookie = credentialsDropped_ ? std::string() : handSet_.header();
  for (const auto& [name, value] : jar_.cookiesFor(origin, CookieJar::Clock::now()))
    hop.cookie += (hop.cookie.empty() ? "" : "; ") + name + "=" + value;
}

// The target of the redirect to url; the error is a complete entry.
std::expected<Target, std::string> Chain::nextTarget(const std::string& url, const Steering& steering) {
  for (const auto& value : steering.setCookies)
    if (auto name = setCookieName(value)) handSet_.replacedByStore(*name);
  auto next = prepareUrl(url);
  if (!next) return std::unexpected(urlFailure(op_, url, next.error()));
  // Own rule rather than curl's: the hand-set Cookie and Authorization go only to the first host
  // and its subdomains.
  if (!isDomainOrSubdomain(next->host, firstHost_)) credentialsDropped_ = true;
  return std::move(*next);
}

OutboundResult Chain::run(Hop hop) {
  for (int redirects = 0;; ++redirects) {
    const CookieOrigin origin = originOf(hop.target);
    prepareHop(hop, origin);
    auto answer = exchange(hop, request_, settings_.caBlob, op_);
    if (!answer) return OutboundResult{std::move(answer.error()), std::nullopt};

    const Steering steering = steeringOf(answer->fields);
    for (const auto& value : steering.setCookies) jar_.receive(origin, value, CookieJar::Clock::now());
    if (!isRedirectStatus(answer->status) || !steering.location || steering.location->empty())
      return OutboundResult{{}, responseOf(std::move(*answer))};

    const std::string nextUrl = resolveReference(hop.target, *steering.location);
    if (redirects == kMaxRedirects)
      return failed(requestError(op_, nextUrl, "stopped after " + std::to_string(kMaxRedirects) + " redirects"));
    auto next = nextTarget(nextUrl, steering);
    if (!next) return failed(std::move(next.error()));
    applyRedirectMethod(hop, answer->status);
    hop.target = std::move(*next);
  }
}

}  // namespace

OutboundResult sendOutbound(const OutboundRequest& request, const PreparedSettings& settings) {
  const std::string method = request.method.empty() ? "GET" : request.method;
  const std::string op = methodWord(method);
  auto first = prepareUrl(request.url);
  if (!first) return failed(urlFailure(op, request.url, first.error()));
  if (auto bad = invalidHeader(request.headers)) return failed(requestError(op, first->url, *bad));
  if (const auto& loaded = curlApi(); !loaded) return failed(requestError(op, first->url, loaded.error().message()));

  Chain chain(request, settings, op, first->host);
  return chain.run(Hop{method, std::move(*first), request.formBody, request.formBody ? std::nullopt : request.jsonBody, {}, {}, {}});
}

}  // namespace pricing::net
