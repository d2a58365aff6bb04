#pragma once

// Pieces shared by the loopback stand-ins (marketplace-sim, callback-sink): command-line flags,
// port files, request records and small text helpers. No sockets here.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

namespace sim {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// "--name value" and "--name=value" flags. Flags named in `switches` take no value.
// Throws std::invalid_argument on an unknown flag, a missing value or a stray argument.
class Flags {
 public:
  Flags(int argc, char** argv, const std::vector<std::string>& valued,
        const std::vector<std::string>& switches);
  std::optional<std::string> get(const std::string& name) const;
  std::string get(const std::string& name, const std::string& fallback) const;
  bool has(const std::string& name) const { return values_.count(name) != 0; }
  // Integer value within [lo, hi]; throws std::invalid_argument otherwise.
  long integer(const std::string& name, long fallback, long lo, long hi) const;

 private:
  std::map<std::string, std::string> values_;
};

// Writes "<port>\n" through a temporary file and a rename, so a reader never sees half of it.
void writePortFile(const std::string& path, unsigned short port);

// Appends one line (a newline is added) and flushes; throws std::runtime_error on failure.
void appendLine(const std::string& path, std::string_view line);

// {"method","target","headers":[[name,value],...],"body"}: header names as received, in order.
nlohmann::json recordOf(const Request& req);

// JSON text that survives bytes which are not UTF-8 (they become U+FFFD).
std::string dumpJson(const nlohmann::json& j);

// A header value or target as a standard string view.
inline std::string_view sv(boost::beast::string_view v) { return {v.data(), v.size()}; }

// Milliseconds since the Unix epoch.
std::int64_t nowMillis();

// Form decoding of one component: '+' is a blank, "%XX" a byte; a bad escape stays as it is.
std::string formUnescape(std::string_view s);
// Percent-encoding that keeps only ASCII letters, digits and "-_.~".
std::string percentEscape(std::string_view s);
// Pairs of "a=1&b=2" text in order; a piece without '=' gives an empty value.
std::vector<std::pair<std::string, std::string>> parsePairs(std::string_view text);
// First value of a name among pairs.
std::optional<std::string> firstValue(const std::vector<std::pair<std::string, std::string>>& pairs,
                                      std::string_view name);
// Value of a cookie in a Cookie header ("a=1; b=2"); nullopt when absent.
std::optional<std::string> cookieValue(std::string_view header, std::string_view name);
// Whether an Accept-Encoding header allows gzip (a "q=0" parameter refuses it).
bool acceptsGzip(std::string_view header);

}  // namespace sim
