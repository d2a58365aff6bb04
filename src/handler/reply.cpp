/*
 * Builds the answers the handlers send and reads the numbers and parameters they receive. Both
 * answer forms end in writeJson, which sets HTTP status 200, so a failure shows only in the body's
 * code. Strict parsing reports bad text as nullopt, where the lenient parsers give 0.
 */
#include "handler/reply.hpp"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace pricing::handler {

namespace {

void writeJson(net::Response& res, std::string body) {
  res.headers.set("Content-Type", "application/json");
  res.status = 200;
  res.body = std::move(body);
}

// The fixed-text bodies escape only what a JSON string cannot hold as it is.
void appendFixedText(std::string& out, std::string_view text) {
  // A false return means the character needs no escape and is copied as it is. The cast keeps
  // bytes above 0x7F from turning negative where char is signed.
  for (char ch : text)
    if (!net::appendBasicEscape(out, static_cast<unsigned char>(ch))) out += ch;
}

}  // namespace

void JsonReply::writeTo(net::Response& res) {
  w_.endObject();
  std::string body = w_.take();
  body += '\n';
  writeJson(res, std::move(body));
}

void writeFixedError(net::Response& res, std::string_view prefix, std::string_view text) {
  std::string body = "{\"code\":500,\"message\":\"";
  // The 2 is for the closing quote and brace; escapes can still make the body outgrow this.
  body.reserve(body.size() + prefix.size() + text.size() + 2);
  appendFixedText(body, prefix);
  appendFixedText(body, text);
  body += "\"}";
  writeJson(res, std::move(body));
}

std::optional<std::string> configJson(const config::Config& cfg, std::string* error) {
  net::JsonWriter w;
  w.beginObject()
      .key("Port").string(cfg.Port)
      .key("TimerInterval").integer(cfg.TimerInterval)
      .key("APIRateLimit").integer(cfg.APIRateLimit)
      .key("CallbackURL").string(cfg.CallbackURL)
      .key("NewPrice").number(cfg.NewPrice)
      .key("PlaceholderDownPrice").number(cfg.PlaceholderDownPrice)
      .key("MinShippingFee").number(cfg.MinShippingFee)
      .key("MinPrice").number(cfg.MinPrice)
      .key("QueryIndex").integer(cfg.QueryIndex)
      .endObject();
  // One check after the last field is enough, because the writer remembers that a number had no
  // JSON form.
  if (w.failed()) {
    if (error) *error = w.error();
    return std::nullopt;
  }
  return w.take();
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<int64_t> parseIntStrict(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // Empty text and a lone sign end here, having no digits.
  if (i == s.size()) return std::nullopt;
  // Accumulate toward the sign so that the minimum value fits.
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (!isDigit(s[i])) return std::nullopt;
    int d = s[i] - '0';
    if (negative) {
      // Tested before the multiplication, since signed overflow is undefined. With v at
      // -922337203685477580, the bound for d = 8 is that same number, so the minimum is reached;
      // for d = 9 it is -922337203685477579 and the text is refused.
      if (v < (std::numeric_limits<int64_t>::min() + d) / 10) return std::nullopt;
      v = v * 10 - d;
    } else {
      if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return std::nullopt;
      v = v * 10 + d;
    }
  }
  return v;
}

int64_t parseIntLenient(std::string_view s) {
  if (auto v = parseIntStrict(s)) return *v;
  // Well-formed but out of range: the nearest limit.
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  // Also covers empty text, so s[0] exists at the return below.
  if (i == s.size()) return 0;
  for (size_t k = i; k < s.size(); ++k)
    if (!isDigit(s[k])) return 0;
  return s[0] == '-' ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

// Checks the whole text before strtod sees it, because strtod alone would also take leading
// blanks, hex, "inf" and "nan", and would ignore what follows a number. Here "nan" and "1.5x" give
// 0.
double parseFloatLenient(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t intDigits = 0, fracDigits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++intDigits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++fracDigits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
  if (intDigits + fracDigits == 0) return 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++expDigits;
    if (expDigits == 0) return 0;
  }
  if (i != s.size()) return 0;
  // strtod rounds correctly and gives ±HUGE_VAL (infinity) on overflow, 0 or a subnormal on
  // underflow; the service never changes the C locale, so the point is ".".
  std::string text(s);
  // The copy gives strtod the terminating zero that a string_view does not promise.
  return std::strtod(text.c_str(), nullptr);
}

std::optional<std::string> firstQueryValue(const net::FormValues& query, const char* name) {
  auto it = query.find(name);
  // A name stored without values counts as absent, since front() needs an element.
  if (it == query.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

Result<std::optional<int64_t>> wholeQueryValue(const net::FormValues& query, const char* name, int64_t least,
                                               const std::string& message) {
  auto given = firstQueryValue(query, name);
  // Absent and empty succeed without a value, which leaves the default to the caller.
  if (!given || given->empty()) return std::optional<int64_t>();
  auto v = parseIntStrict(*given);
  if (!v || *v < least) return pricing::fail(message);
  return std::optional<int64_t>(*v);
}

}  // namespace pricing::handler
