#include "net/outbound.hpp"

#include "net/form.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <expected>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>

#include "common/error.hpp"
#include "common/text.hpp"
#include "net/cookie_jar.hpp"
#include "net/curl_api.hpp"
#include "net/system_ca.hpp"

namespace pricing::net {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
constexpr const char* kFormType = "application/x-www-form-urlencoded";
constexpr const char* kJsonType = "application/json";

// libcurl's entry points. Only for code that runs inside sendOutbound, which has made sure that
// the library is loaded before anything else.
const CurlApi& lib() { return **curlApi(); }

// Owns one easy handle. Move-only.
class CurlEasy {
 public:
  CurlEasy() : handle_(lib().easy_init()) {}
  ~CurlEasy() {
    if (handle_) lib().easy_cleanup(handle_);
  }
  CurlEasy(CurlEasy&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  CurlEasy& operator=(CurlEasy&& other) noexcept {
    if (this != &other) {
      if (handle_) lib().easy_cleanup(handle_);
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;

  CURL* get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  CURL* handle_;
};

// Owns a header list handed to CURLOPT_HTTPHEADER; it must outlive the transfer. Move-only.
class CurlHeaderList {
 public:
  CurlHeaderList() = default;
  ~CurlHeaderList() { lib().slist_free_all(list_); }
  CurlHeaderList(CurlHeaderList&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}
  CurlHeaderList& operator=(CurlHeaderList&& other) noexcept {
    if (this != &other) {
      lib().slist_free_all(list_);
      list_ = std::exchange(other.list_, nullptr);
    }
    return *this;
  }
  CurlHeaderList(const CurlHeaderList&) = delete;
  CurlHeaderList& operator=(const CurlHeaderList&) = delete;

  // False when curl could not allocate; the list is unchanged then.
  bool append(const std::string& line) {
    curl_slist* grown = lib().slist_append(list_, line.c_str());
    if (!grown) return false;
    list_ = grown;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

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

// ---------------------------------------------------------------------------------------------
// Settings

struct SettingsState {
  std::string userAgent;
  std::string caBlob;  // system bundle followed by the extra CA file; empty: curl's default store
};

std::mutex settingsMutex;
std::shared_ptr<const SettingsState> settingsState;  // guarded by settingsMutex; null until set

std::shared_ptr<const SettingsState> currentSettings() {
  std::lock_guard lock(settingsMutex);
  if (!settingsState) settingsState = std::make_shared<SettingsState>(SettingsState{OutboundSettings{}.userAgent, {}});
  return settingsState;
}

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---------------------------------------------------------------------------------------------
// URLs

// Go-style %q quoting, so that a URL with control bytes prints on one line.
std::string quoted(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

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

Reference splitReference(std::string_view s) {
  Reference r;
  s = s.substr(0, s.find('#'));
  if (!s.empty() && std::isalpha(static_cast<unsigned char>(s[0]))) {
    size_t i = 1;
    while (i < s.size() &&
           (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '+' || s[i] == '-' || s[i] == '.'))
      ++i;
    if (i < s.size() && s[i] == ':') {
      r.scheme = std::string(s.substr(0, i));
      s.remove_prefix(i + 1);
    }
  }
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

// A URL that can be sent: its parts and its normalised text.
struct Target {
  std::string scheme;     // "http" or "https"
  std::string authority;  // as written
  std::string host;       // see hostOf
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

// The absolute URL a Location value points to, seen from base (RFC 3986 section 5.2.2).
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

// ---------------------------------------------------------------------------------------------
// One exchange

bool isTokenChar(unsigned char c) {
  static constexpr std::string_view separators = "()<>@,;:\\\"/[]?={}";
  return c > 0x20 && c < 0x7f && separators.find(static_cast<char>(c)) == std::string_view::npos;
}

// A header the caller could use to smuggle a second header or request line is refused.
std::optional<std::string> invalidHeader(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(c); }))
      return "invalid header field name " + quoted(name);
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return "invalid header field value for " + quoted(name);
  }
  return std::nullopt;
}

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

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

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The hand-set Cookie header. It goes out as written until an answer in the chain sets a cookie of
// the same name: from then on the store's cookie stands in for it and the rest are rebuilt.
class HandSetCookies {
 public:
  explicit HandSetCookies(const std::vector<std::pair<std::string, std::string>>& headers) {
    for (const auto& [name, value] : headers) {
      if (!equalsIgnoreAsciiCase(name, "Cookie") || value.empty()) continue;
      if (!original_.empty()) original_ += "; ";
      original_ += value;
    }
    std::string_view rest = original_;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view piece = trimBlanks(rest.substr(0, semi));
      rest.remove_prefix(semi == std::string_view::npos ? rest.size() : semi + 1);
      if (piece.empty()) continue;
      size_t eq = piece.find('=');
      std::string name(trimBlanks(piece.substr(0, eq)));
      std::string value(eq == std::string_view::npos ? std::string_view() : trimBlanks(piece.substr(eq + 1)));
      if (!name.empty()) pairs_.emplace_back(std::move(name), std::move(value));
    }
  }

  void replacedByStore(const std::string& name) {
    if (std::erase_if(pairs_, [&](const auto& p) { return p.first == name; }) > 0) rebuilt_ = true;
  }

  std::string header() const {
    if (!rebuilt_) return original_;
    std::vector<std::string> pieces;
    for (const auto& [name, value] : pairs_) pieces.push_back(name + "=" + value);
    std::sort(pieces.begin(), pieces.end());
    std::string out;
    for (const auto& p : pieces) out += (out.empty() ? "" : "; ") + p;
    return out;
  }

 private:
  std::string original_;
  std::vector<std::pair<std::string, std::string>> pairs_;
  bool rebuilt_ = false;
};

// What one hop sends.
struct Hop {
  std::string method;
  Target target;
  std::optional<std::string> formBody;
};

// What one hop got back.
struct Answer {
  long status = 0;
  std::string statusText;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
};

// State the callbacks of one transfer share; lives on exchange()'s stack for the whole transfer.
struct Transfer {
  CURL* easy = nullptr;
  std::optional<SteadyClock::time_point> connectedAt;  // TCP connection set up
  std::chrono::milliseconds deadline{0};
  bool deadlinePassed = false;
  bool headArrived = false;  // the final (non-1xx) header block ended
  long blockStatus = 0;
  std::string statusText;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  std::size_t bodyLimit = 0;
  bool overLimit = false;  // the body outgrew bodyLimit and reading stopped
};

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Trailers after a chunked body are not part of the answer's head.
  if (t.headArrived) return n;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new block: an interim 1xx answer's fields are not the answer's.
    t.fields.clear();
    size_t blank = line.find(' ');
    std::string_view rest = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    t.statusText = std::string(rest);
    t.blockStatus = 0;
    for (size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i)
      t.blockStatus = t.blockStatus * 10 + (rest[i] - '0');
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

long clampMillis(std::chrono::milliseconds ms) {
  return static_cast<long>(std::clamp<long long>(ms.count(), 1, LONG_MAX / 2));
}

// One request on a connection of its own. The errors are complete entries for OutboundResult.
std::expected<Answer, std::vector<std::string>> exchange(const Hop& hop, const OutboundRequest& request,
                                                         const SettingsState& settings, bool sendCredentials,
                                                         const std::string& cookie, const std::string& op) {
  const std::string requestName = op + " " + quoted(hop.target.url);
  auto single = [&](const std::string& cause) {
    return std::unexpected(std::vector<std::string>{Error::wrap(requestName, Error(cause)).message()});
  };

  CurlEasy easy;
  if (!easy) return single("cannot create a curl handle");

  std::string userAgent = settings.userAgent;
  bool callerAccept = false;
  CurlHeaderList headerList;
  bool listOk = true;
  for (const auto& [name, value] : request.headers) {
    if (equalsIgnoreAsciiCase(name, "User-Agent")) {
      userAgent = value;
      continue;
    }
    if (isOwnHeader(name) || (!sendCredentials && isCredentialHeader(name))) continue;
    if (equalsIgnoreAsciiCase(name, "Accept")) callerAccept = true;
    // "Name;" is curl's way to send a field with an empty value.
    listOk &= headerList.append(value.empty() ? name + ";" : name + ": " + value);
  }
  // Fields curl would add on its own are switched off ("Name:" removes one), so only ours go out.
  if (!callerAccept) listOk &= headerList.append("Accept:");
  listOk &= headerList.append("Expect:");
  listOk &= headerList.append("Connection: close");
  listOk &= headerList.append(std::string("Content-Type: ") + (hop.formBody ? kFormType : kJsonType));
  if (!cookie.empty()) listOk &= headerList.append("Cookie: " + cookie);
  if (!listOk) return single("out of memory building the header list");

  Transfer transfer;
  transfer.easy = easy.get();
  transfer.deadline = request.deadline;
  transfer.bodyLimit = request.bodyLimit;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  static const std::string noBody;
  const std::string& body = hop.formBody ? *hop.formBody : noBody;
  // The CA blob is not copied: `settings` stays alive until this function returns.
  curl_blob caBlob{const_cast<char*>(settings.caBlob.data()), settings.caBlob.size(), CURL_BLOB_NOCOPY};

  CURLcode setupCode = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (setupCode == CURLE_OK) setupCode = lib().easy_setopt(easy.get(), option, value);
  };
  CURL* h = easy.get();
  set(CURLOPT_ERRORBUFFER, errorBuffer);
  set(CURLOPT_URL, hop.target.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_FORBID_REUSE, 1L);
  set(CURLOPT_FRESH_CONNECT, 1L);
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.caBlob.empty()) set(CURLOPT_CAINFO_BLOB, &caBlob);
  if (const long sslOptions = systemSslOptions()) set(CURLOPT_SSL_OPTIONS, sslOptions);
  set(CURLOPT_ACCEPT_ENCODING, "gzip");
  set(CURLOPT_CONNECTTIMEOUT_MS, clampMillis(request.connectTimeout));
  // A safety net only: the deadline proper is enforced by onProgress.
  set(CURLOPT_TIMEOUT_MS, clampMillis(request.connectTimeout + request.deadline));
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &onProgress);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
  set(CURLOPT_HEADERFUNCTION, &onHeaderLine);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  set(CURLOPT_WRITEFUNCTION, &onBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  set(CURLOPT_HTTPHEADER, headerList.get());
  if (!userAgent.empty()) set(CURLOPT_USERAGENT, userAgent.c_str());
  // A POST always carries a body, empty if need be, so that it goes out with Content-Length: 0.
  if (hop.formBody || hop.method == "POST") {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(CURLOPT_POSTFIELDS, body.data());
    if (hop.method != "POST") set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  if (setupCode != CURLE_OK) return single(fromCurl(setupCode, nullptr, 0));

  CURLcode code = lib().easy_perform(h);

  if (transfer.overLimit && request.overLimit == OverLimit::Fail)
    return single("response body too large: more than " + std::to_string(request.bodyLimit) + " bytes");
  // Once the head is in, whatever went wrong with the body only shortens it.
  if (code == CURLE_OK || transfer.headArrived) {
    Answer answer;
    if (lib().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status) != CURLE_OK || answer.status == 0)
      answer.status = transfer.blockStatus;
    answer.statusText = std::move(transfer.statusText);
    answer.fields = std::move(transfer.fields);
    answer.body = std::move(transfer.body);
    return answer;
  }

  if (transfer.deadlinePassed)
    return single("deadline of " + std::to_string(request.deadline.count()) +
                  " ms exceeded while awaiting the answer's head");

  long osErrno = 0;
  lib().easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
  long localPort = 0;
  lib().easy_getinfo(h, CURLINFO_LOCAL_PORT, &localPort);
  const bool connected = transfer.connectedAt || localPort != 0;
  Error cause(fromCurl(code, errorBuffer, osErrno));
  // A time-out before the TCP connection stood is a failure to connect; after it, curl's own timers
  // (the TLS handshake counts towards its connect phase) ended the exchange.
  const bool connectFailure = code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
                              (code == CURLE_OPERATION_TIMEDOUT && !connected);
  if (connectFailure) {
    std::vector<std::string> errors{cause.message()};
    errors.push_back(Error::wrap(requestName, std::move(cause)).message());
    return std::unexpected(std::move(errors));
  }
  return single(cause.message());
}

// "GET" -> "Get": the operation word of a request error.
std::string methodWord(const std::string& method) {
  std::string out;
  for (char c : method)
    out += out.empty() ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : asciiLower(c);
  return out;
}

CookieOrigin originOf(const Target& t) {
  return CookieOrigin{t.scheme == "https", t.host, t.path.empty() ? "/" : t.path};
}

}  // namespace

void setOutboundSettings(OutboundSettings settings) {
  auto state = std::make_shared<SettingsState>();
  state->userAgent = std::move(settings.userAgent);
  if (!settings.caFile.empty()) {
    // curl takes one CA source, so the system's bundle and the extra file are joined into one.
    // An unreadable extra file adds nothing: its hosts then fail verification, which is reported.
    std::string extra = readWholeFile(settings.caFile);
    if (!extra.empty()) {
      std::string blob = systemCaCertificates();
      if (!blob.empty() && blob.back() != '\n') blob += '\n';
      blob += extra;
      state->caBlob = std::move(blob);
    }
  }
  std::lock_guard lock(settingsMutex);
  settingsState = std::move(state);
}

NormalisedUrl normaliseUrl(const std::string& url) {
  auto target = prepareUrl(url);
  if (!target) return NormalisedUrl{std::nullopt, std::move(target.error().text)};
  return NormalisedUrl{std::move(target->url), {}};
}

OutboundResult sendOutbound(const OutboundRequest& request) {
  const auto settings = currentSettings();
  const std::string method = request.method.empty() ? "GET" : request.method;
  const std::string op = methodWord(method);
  OutboundResult result;
  auto failWith = [&result](std::string text) {
    result.errors.push_back(std::move(text));
    return result;
  };
  auto requestError = [&op](const std::string& url, const std::string& cause) {
    return Error::wrap(op + " " + quoted(url), Error(cause)).message();
  };

  auto first = prepareUrl(request.url);
  if (!first) {
    const UrlError& e = first.error();
    return failWith(e.standalone ? e.text : requestError(request.url, e.text));
  }
  if (auto bad = invalidHeader(request.headers)) return failWith(requestError(first->url, *bad));
  if (const auto& loaded = curlApi(); !loaded) return failWith(requestError(first->url, loaded.error().message()));

  const std::string firstHost = first->host;
  HandSetCookies handSet(request.headers);
  bool credentialsDropped = false;
  CookieJar jar;
  Hop hop{method, std::move(*first), request.formBody};

  for (int redirects = 0;;) {
    const CookieOrigin origin = originOf(hop.target);
    std::string cookie = credentialsDropped ? std::string() : handSet.header();
    for (const auto& [name, value] : jar.cookiesFor(origin, CookieJar::Clock::now()))
      cookie += (cookie.empty() ? "" : "; ") + name + "=" + value;

    auto answer = exchange(hop, request, *settings, !credentialsDropped, cookie, op);
    if (!answer) {
      result.errors = std::move(answer.error());
      return result;
    }

    std::vector<std::string> setCookies;
    std::optional<std::string> location;
    for (const auto& [name, value] : answer->fields) {
      if (equalsIgnoreAsciiCase(name, "Set-Cookie")) setCookies.push_back(value);
      if (equalsIgnoreAsciiCase(name, "Location") && !location) location = value;
    }
    for (const auto& value : setCookies) jar.receive(origin, value, CookieJar::Clock::now());

    if (!isRedirectStatus(answer->status) || !location || location->empty()) {
      OutboundResponse response;
      response.status = static_cast<int>(answer->status);
      response.statusText = std::move(answer->statusText);
      bool inflated = false;
      for (const auto& [name, value] : answer->fields)
        if (equalsIgnoreAsciiCase(name, "Content-Encoding") && equalsIgnoreAsciiCase(trimBlanks(value), "gzip"))
          inflated = true;
      for (auto& [name, value] : answer->fields) {
        // The body handed back is inflated, so the encoding and the wire length no longer describe it.
        if (inflated &&
            (equalsIgnoreAsciiCase(name, "Content-Encoding") || equalsIgnoreAsciiCase(name, "Content-Length")))
          continue;
        response.headers.add(name, std::move(value));
      }
      response.body = std::move(answer->body);
      result.response = std::move(response);
      return result;
    }

    const std::string nextUrl = resolveReference(hop.target, *location);
    if (redirects == kMaxRedirects)
      return failWith(requestError(nextUrl, "stopped after " + std::to_string(kMaxRedirects) + " redirects"));
    ++redirects;

    for (const auto& value : setCookies)
      if (auto name = setCookieName(value)) handSet.replacedByStore(*name);

    auto next = prepareUrl(nextUrl);
    if (!next) {
      const UrlError& e = next.error();
      return failWith(e.standalone ? e.text : requestError(nextUrl, e.text));
    }
    if (!isDomainOrSubdomain(next->host, firstHost)) credentialsDropped = true;
    if (answer->status == 301 || answer->status == 302 || answer->status == 303) {
      if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
      hop.formBody.reset();
    }
    hop.target = std::move(*next);
  }
}

}  // namespace pricing::net
