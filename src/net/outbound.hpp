#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "net/http_message.hpp"

namespace pricing::net {

// What an answer whose body outgrows OutboundRequest::bodyLimit does to the exchange.
enum class OverLimit {
  Fail,         // the exchange fails with "response body too large"
  StopReading,  // reading stops at the limit; the part read is the body and the exchange succeeds
};

// One outgoing HTTP request. Every request of the service (search, callback, login, profile)
// goes through sendOutbound, which applies the same rules to all of them.
struct OutboundRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;             // normalised before sending: see sendOutbound
  // Hand-set headers (Cookie, User-Agent, Accept, Referer, ...). Content-Type is not given here:
  // a request with formBody sends "application/x-www-form-urlencoded", any other "application/json".
  std::vector<std::pair<std::string, std::string>> headers;
  // Already-encoded form body (callers use encodeQuery, or pass a raw text they could not decode).
  std::optional<std::string> formBody;
  // A JSON text sent as is (with "application/json"); ignored when formBody is set.
  std::optional<std::string> jsonBody;
  std::chrono::milliseconds connectTimeout{30000};
  // Covers everything after the connection is set up: TLS handshake, sending, reading the answer.
  std::chrono::milliseconds deadline{30000};
  // Most bytes of an answer's body kept, counted after inflating. The peer decides how much it
  // sends, and a gzip body of a few MB can inflate to gigabytes; a search answer runs to a few KB.
  std::size_t bodyLimit = 16 * 1024 * 1024;
  OverLimit overLimit = OverLimit::Fail;
  // When stop is requested (the service is shutting down) the exchange ends within about a second
  // with the error "request cancelled", and no further hop is made.
  std::stop_token cancel;
};

struct OutboundResponse {
  int status = 0;
  std::string statusText;  // the code, a blank and the reason phrase as the server sent it: "200 OK"
  Headers headers;         // of the last answer of the redirect chain, in arrival order
  std::string body;        // whole, inflated when it came gzip-encoded; see bodyLimit
};

struct OutboundResult {
  // Every error met while sending, in the order met; empty on success. A refused connection gives
  // two entries: the connection error, then the request error that wraps it.
  std::vector<std::string> errors;
  std::optional<OutboundResponse> response;  // set when errors is empty
  bool ok() const { return errors.empty(); }
};

// What the requests of one sender share: the trusted certificates and the user agent.
struct OutboundSettings {
  std::string caFile;           // extra PEM CA certificates trusted besides the system's; empty: none
  std::string userAgent = "goods-pricing/1.0";  // sent when the caller sets no User-Agent
};

// The settings in the form the exchanges use them. Made once by its sender (it reads the
// certificate files); the default trusts the system's certificates alone.
struct PreparedSettings {
  std::string userAgent = OutboundSettings{}.userAgent;
  std::string caBlob;  // system bundle followed by the extra CA file; empty: curl's default store
};
// curl takes one CA source, so the system's bundle and the extra file are joined into one. An
// extra file that cannot be read adds nothing, nor does an empty one, one over 1 MiB or one that
// is not a regular file (a pipe would hold up the start): its hosts then fail verification, which
// is reported.
PreparedSettings prepareOutbound(const OutboundSettings& settings);

// Sends the request under the outbound rules:
//  1. The URL is refused if it holds a control byte (< 0x20 or 0x7F); the fragment is dropped; the
//     query is split at "&", pieces holding ";" or a malformed escape dropped, decoded, rebuilt with
//     keys in byte order and form-encoded (an empty result leaves no query).
//  2. Content-Type as above, set once; the body's length.
//  3. A connection of its own per request and per redirect hop, "Connection: close", HTTP/1.1 only,
//     no proxy whatever the environment says, certificates verified, gzip offered and inflated.
//  4. Redirects followed by our own loop, at most 10; 301/302/303 turn a POST into a GET without
//     body, 307/308 keep both; a hand-set Cookie goes along only while the host is the first host or
//     a subdomain of it (once dropped, it stays dropped); each request has its own empty cookie
//     store, whose cookies replace a hand-set cookie of the same name.
//  5. Errors collected as documented on OutboundResult; a failure while reading the body after the
//     head is not reported (the part read is the body); no retry; any status is not an error here.
//  6. The body is read whole before returning, up to bodyLimit bytes once inflated; past that,
//     overLimit decides. The same holds for the body of every redirect answer.
OutboundResult sendOutbound(const OutboundRequest& request, const PreparedSettings& settings = {});

// Rule 1 alone, exposed for tests and for callers that print the address: the normalised URL, or an
// error text when the URL cannot be used.
struct NormalisedUrl {
  std::optional<std::string> url;
  std::string error;
};
NormalisedUrl normaliseUrl(const std::string& url);

}  // namespace pricing::net
