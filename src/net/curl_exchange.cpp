#include "net/curl_exchange.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <string_view>

#include "common/error.hpp"
#include "common/quoting.hpp"
#include "common/text.hpp"
#include "net/curl_handles.hpp"
#include "net/system_ca.hpp"

namespace pricing::net {
namespace {

using SteadyClock = std::chrono::steady_clock;
using Errors = std::vector<std::string>;

constexpr const char* kFormType = "application/x-www-form-urlencoded";
constexpr const char* kJsonType = "application/json";

// The one place where libcurl's result codes become texts. The error buffer holds curl's detailed
// message for the transfer; curl leaves the operating system's reason out of connect failures, so
// it is added ("connection refused" tells more than "Couldn't connect to server").
std::string fromCurl(CURLcode code, const char* errorBuffer, long osErrno) {
  std::string text = (errorBuffer && *errorBuffer) ? errorBuffer : lib().easy_strerror(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (code == CURLE_COULDNT_CONNECT && osErrno != 0) {
    std::string reason = std::strerror(static_cast<int>(osErrno));
    for (char& c : reason) c = asciiLower(c);
    text += ": " + reason;
  }
  return text;
}

// One entry: the request error wrapping cause.
Errors single(const std::string& requestName, const std::string& cause) {
  return Errors{Error::wrap(requestName, Error(cause)).message()};
}

// State of one transfer that curl points to or the callbacks share; lives on exchange()'s stack for
// the whole transfer.
struct Transfer {
  Transfer(CURL* handle, const OutboundRequest& request)
      : easy(handle), deadline(request.deadline), cancel(request.cancel), bodyLimit(request.bodyLimit) {}

  CURL* easy;
  std::optional<SteadyClock::time_point> connectedAt;  // TCP connection set up
  std::chrono::milliseconds deadline;
  bool deadlinePassed = false;
  std::stop_token cancel;
  bool cancelled = false;
  bool headArrived = false;  // the final (non-1xx) header block ended
  long blockStatus = 0;
  std::string statusText;
  Fields fields;
  std::string body;
  std::size_t bodyLimit;
  bool overLimit = false;  // the body outgrew bodyLimit and reading stopped
  char errorBuffer[CURL_ERROR_SIZE] = {};
  curl_blob caBlob{};
};

// "HTTP/1.1 200 OK" starts a new block: an interim 1xx answer's fields are not the answer's.
void startBlock(Transfer& t, std::string_view statusLine) {
  t.fields.clear();
  size_t blank = statusLine.find(' ');
  std::string_view rest = blank == std::string_view::npos ? std::string_view() : statusLine.substr(blank + 1);
  while (rest.starts_with(' ')) rest.remove_prefix(1);
  t.statusText = std::string(rest);
  t.blockStatus = 0;
  for (size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i)
    t.blockStatus = t.blockStatus * 10 + (rest[i] - '0');
}

// One line of the head, without its line end.
void addHeadLine(Transfer& t, std::string_view line) {
  if (line.starts_with("HTTP/")) {
    startBlock(t, line);
  } else if (line.empty()) {
    if (t.blockStatus >= 200) t.headArrived = true;
  } else if (line.front() == ' ' || line.front() == '\t') {
    if (!t.fields.empty()) {
      t.fields.back().second += ' ';
      t.fields.back().second += trimBlanks(line);
    }
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    t.fields.emplace_back(std::string(trimBlanks(line.substr(0, colon))),
                          std::string(trimBlanks(line.substr(colon + 1))));
  }
}

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Trailers after a chunked body are not part of the answer's head.
  if (t.headArrived) return n;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  addHeadLine(t, line);
  return n;
}

// curl calls this with inflated data a piece at a time (16 KiB at most), so stopping here also stops
// the inflating: a gzip bomb costs no more than the limit.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  const size_t room = t.bodyLimit - t.body.size();
  const size_t taken = std::min(n, room);
  const size_t needed = t.body.size() + taken;
  // Doubling past the limit would hold up to twice the limit for a body that never needs it.
  if (needed > t.body.capacity()) t.body.reserve(std::min(std::max(needed, 2 * t.body.capacity()), t.bodyLimit));
  t.body.append(data, taken);
  if (taken == n) return n;
  t.overLimit = true;
  return 0;  // anything but n ends the transfer
}

// The deadline starts when the TCP connection is up. curl reports its connect time only once the TLS
// handshake is done too, but it knows the local port as soon as the TCP connection is set up, so the
// first call that sees a port marks the start. Calls come at least once a second while idle.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.cancel.stop_requested()) {
    t.cancelled = true;
    return 1;
  }
  const auto now = SteadyClock::now();
  if (!t.connectedAt) {
    long localPort = 0;
    if (lib().easy_getinfo(t.easy, CURLINFO_LOCAL_PORT, &localPort) != CURLE_OK || localPort == 0) return 0;
    t.connectedAt = now;
  }
  if (now < *t.connectedAt + t.deadline) return 0;
  t.deadlinePassed = true;
  return 1;
}

// The header fields of the hop; false when curl could not allocate the list.
bool buildHeaderList(const Hop& hop, CurlHeaderList& list) {
  bool ok = true;
  bool callerAccept = false;
  for (const auto& [name, value] : hop.fields) {
    if (equalsIgnoreAsciiCase(name, "Accept")) callerAccept = true;
    // "Name;" is curl's way to send a field with an empty value.
    ok &= list.append(value.empty() ? name + ";" : name + ": " + value);
  }
  // Fields curl would add on its own are switched off ("Name:" removes one), so only ours go out.
  if (!callerAccept) ok &= list.append("Accept:");
  ok &= list.append("Expect:");
  ok &= list.append("Connection: close");
  ok &= list.append(std::string("Content-Type: ") + (hop.formBody ? kFormType : kJsonType));
  if (!hop.cookie.empty()) ok &= list.append("Cookie: " + hop.cookie);
  return ok;
}

// Sets options one after the other; after the first failure it sets no more and keeps that code.
class Options {
 public:
  explicit Options(CURL* easy) : easy_(easy) {}
  template <typename T>
  void set(CURLoption option, T value) {
    if (code_ == CURLE_OK) code_ = lib().easy_setopt(easy_, option, value);
  }
  CURLcode code() const { return code_; }

 private:
  CURL* easy_;
  CURLcode code_ = CURLE_OK;
};

long clampMillis(std::chrono::milliseconds ms) {
  return static_cast<long>(std::clamp<long long>(ms.count(), 1, LONG_MAX / 2));
}

// The callbacks and the buffers curl fills.
void setTransferOptions(Options& o, Transfer& t) {
  o.set(CURLOPT_ERRORBUFFER, t.errorBuffer);
  o.set(CURLOPT_NOPROGRESS, 0L);
  o.set(CURLOPT_XFERINFOFUNCTION, &onProgress);
  o.set(CURLOPT_XFERINFODATA, static_cast<void*>(&t));
  o.set(CURLOPT_HEADERFUNCTION, &onHeaderLine);
  o.set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  o.set(CURLOPT_WRITEFUNCTION, &onBody);
  o.set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
}

// A connection of its own, HTTP/1.1, no proxy whatever the environment says, certificates
// verified, gzip offered, the time limits.
void setConnectionOptions(Options& o, Transfer& t, const OutboundRequest& request, const std::string& caBlob) {
  o.set(CURLOPT_PROTOCOLS_STR, "http,https");
  o.set(CURLOPT_NOSIGNAL, 1L);
  o.set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  o.set(CURLOPT_FORBID_REUSE, 1L);
  o.set(CURLOPT_FRESH_CONNECT, 1L);
  o.set(CURLOPT_PROXY, "");
  o.set(CURLOPT_NOPROXY, "*");
  // sendOutbound follows redirects itself: curl's following would keep the hand-set credentials
  // on another host.
  o.set(CURLOPT_FOLLOWLOCATION, 0L);
  o.set(CURLOPT_SSL_VERIFYPEER, 1L);
  o.set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caBlob.empty()) {
    // Not copied: the caller keeps the text alive for the whole transfer.
    t.caBlob = curl_blob{const_cast<char*>(caBlob.data()), caBlob.size(), CURL_BLOB_NOCOPY};
    o.set(CURLOPT_CAINFO_BLOB, &t.caBlob);
  }
  if (const long sslOptions = systemSslOptions()) o.set(CURLOPT_SSL_OPTIONS, sslOptions);
  o.set(CURLOPT_ACCEPT_ENCODING, "gzip");
  o.set(CURLOPT_CONNECTTIMEOUT_MS, clampMillis(request.connectTimeout));
  // A safety net only: the deadline proper is enforced by onProgress.
  o.set(CURLOPT_TIMEOUT_MS, clampMillis(request.connectTimeout + request.deadline));
}

// What goes out: the URL, the header fields, the method and the body.
void setRequestOptions(Options& o, const Hop& hop, const CurlHeaderList& headers) {
  static const std::string noBody;
  const std::string& body = hop.formBody ? *hop.formBody : hop.jsonBody ? *hop.jsonBody : noBody;
  o.set(CURLOPT_URL, hop.target.url.c_str());
  o.set(CURLOPT_HTTPHEADER, headers.get());
  if (!hop.userAgent.empty()) o.set(CURLOPT_USERAGENT, hop.userAgent.c_str());
  // A POST always carries a body, empty if need be, so that it goes out with Content-Length: 0.
  if (hop.formBody || hop.jsonBody || hop.method == "POST") {
    o.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    o.set(CURLOPT_POSTFIELDS, body.data());
    if (hop.method != "POST") o.set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.method == "GET") {
    o.set(CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    o.set(CURLOPT_NOBODY, 1L);
  } else {
    o.set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
}

// The answer whose head came in; curl's status code, or the one read from the head if curl has none.
Answer takeAnswer(CURL* easy, Transfer& t) {
  Answer answer;
  if (lib().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status) != CURLE_OK || answer.status == 0)
    answer.status = t.blockStatus;
  answer.statusText = std::move(t.statusText);
  answer.fields = std::move(t.fields);
  answer.body = std::move(t.body);
  return answer;
}

// The entries for a transfer that curl ended before the head came in.
Errors failureOf(CURL* easy, CURLcode code, const Transfer& t, const std::string& requestName) {
  long osErrno = 0;
  lib().easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
  long localPort = 0;
  lib().easy_getinfo(easy, CURLINFO_LOCAL_PORT, &localPort);
  const bool connected = t.connectedAt || localPort != 0;
  Error cause(fromCurl(code, t.errorBuffer, osErrno));
  // A time-out before the TCP connection stood is a failure to connect; after it, curl's own timers
  // (the TLS handshake counts towards its connect phase) ended the exchange.
  const bool connectFailure = code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
                              (code == CURLE_OPERATION_TIMEDOUT && !connected);
  if (!connectFailure) return single(requestName, cause.message());
  Errors errors{cause.message()};
  errors.push_back(Error::wrap(requestName, std::move(cause)).message());
  return errors;
}

// What a finished transfer comes to.
std::expected<Answer, Errors> outcome(CURL* easy, CURLcode code, Transfer& t, const OutboundRequest& request,
                                      const std::string& requestName) {
  // A cancelled answer is no answer, even with its head in: the service is going down.
  if (t.cancelled) return std::unexpected(single(requestName, "request cancelled"));
  if (t.overLimit && request.overLimit == OverLimit::Fail)
    return std::unexpected(
        single(requestName, "response body too large: more than " + std::to_string(request.bodyLimit) + " bytes"));
  // Once the head is in, whatever went wrong with the body only shortens it.
  if (code == CURLE_OK || t.headArrived) return takeAnswer(easy, t);
  if (t.deadlinePassed)
    return std::unexpected(single(requestName, "deadline of " + std::to_string(request.deadline.count()) +
                                                   " ms exceeded while awaiting the answer's head"));
  return std::unexpected(failureOf(easy, code, t, requestName));
}

}  // namespace

std::expected<Answer, Errors> exchange(const Hop& hop, const OutboundRequest& request, const std::string& caBlob,
                                       const std::string& op) {
  const std::string requestName = op + " " + quoted(hop.target.url);
  CurlEasy easy;
  if (!easy) return std::unexpected(single(requestName, "cannot create a curl handle"));
  CurlHeaderList headers;
  if (!buildHeaderList(hop, headers))
    return std::unexpected(single(requestName, "out of memory building the header list"));

  Transfer transfer(easy.get(), request);
  Options options(easy.get());
  setTransferOptions(options, transfer);
  setConnectionOptions(options, transfer, request, caBlob);
  setRequestOptions(options, hop, headers);
  if (options.code() != CURLE_OK) return std::unexpected(single(requestName, fromCurl(options.code(), nullptr, 0)));

  const CURLcode code = lib().easy_perform(easy.get());
  return outcome(easy.get(), code, transfer, request, requestName);
}

}  // namespace pricing::net
