#include "config/config.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <variant>

#include "common/file.hpp"
#include "common/quoting.hpp"
#include "common/text.hpp"
#include "common/thread_annotations.hpp"
#include "config/ip_address.hpp"

namespace pricing::config {
namespace {

SharedMutex globalMu;
std::shared_ptr<const Config> globalConfig GUARDED_BY(globalMu);

// ---- Reading the file -------------------------------------------------------------------------

// A settings file is a few hundred bytes; the cap keeps a wrong path (a log, an image, a link to a
// device that never ends) from filling the memory.
constexpr size_t kMaxConfigMiB = 1;

// ---- Error texts ------------------------------------------------------------------------------

// Marks are 0-based; people count lines from 1.
int lineOf(const YAML::Node& n) { return n.Mark().line + 1; }

Error yamlError(int line, std::string_view message) {
  return Error("yaml: line " + std::to_string(line) + ": " + std::string(message));
}

// ---- Scalar resolution (YAML 1.2 core schema) --------------------------------------------------

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";
const std::string kNullTag = "tag:yaml.org,2002:null";
const std::string kIntTag = "tag:yaml.org,2002:int";
const std::string kFloatTag = "tag:yaml.org,2002:float";
// yaml-cpp's tags for scalars written without an explicit tag.
const std::string kPlainTag = "?";
const std::string kQuotedTag = "!";

enum class Kind { Null, Bool, Int, Float, Str };

std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::Null: return "!!null";
    case Kind::Bool: return "!!bool";
    case Kind::Int: return "!!int";
    case Kind::Float: return "!!float";
    case Kind::Str: return "!!str";
  }
  return "!!str";
}

bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }
bool isOctalDigit(char c) { return c >= '0' && c <= '7'; }
bool isHexDigit(char c) { return isDecimalDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

template <class Pred>
bool allOf(std::string_view s, Pred pred) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

std::string_view dropSign(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return s;
}

bool isNullText(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

bool isBoolText(std::string_view s) {
  return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}

bool isIntText(std::string_view s) {
  if (s.starts_with("0o")) return allOf(s.substr(2), isOctalDigit);
  if (s.starts_with("0x")) return allOf(s.substr(2), isHexDigit);
  return allOf(dropSign(s), isDecimalDigit);
}

bool isInfText(std::string_view s) {
  s = dropSign(s);
  return s == ".inf" || s == ".Inf" || s == ".INF";
}

bool isNanText(std::string_view s) { return s == ".nan" || s == ".NaN" || s == ".NAN"; }

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, or one of the infinity and NaN words.
bool isFloatText(std::string_view s) {
  if (isInfText(s) || isNanText(s)) return true;
  s = dropSign(s);
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && isDecimalDigit(s[i])) ++i;
    return i - start;
  };
  size_t intDigits = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0 && intDigits == 0) return false;
  } else if (intDigits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

Kind resolvePlain(std::string_view s) {
  if (isNullText(s)) return Kind::Null;
  if (isBoolText(s)) return Kind::Bool;
  if (isIntText(s)) return Kind::Int;
  if (isFloatText(s)) return Kind::Float;
  return Kind::Str;
}

bool isNull(const YAML::Node& n) { return n.IsNull() || (n.IsScalar() && n.Tag() == kNullTag); }

// The tag a reader would see for the node, in the short "!!int" form used by error texts.
std::string shownTag(const YAML::Node& n) {
  if (n.IsSequence()) return "!!seq";
  if (n.IsMap()) return "!!map";
  if (n.IsNull()) return "!!null";
  const std::string& tag = n.Tag();
  if (tag == kPlainTag) return std::string(kindName(resolvePlain(n.Scalar())));
  if (tag == kQuotedTag) return "!!str";
  if (tag.starts_with(kTagPrefix)) return "!!" + tag.substr(kTagPrefix.size());
  return tag;
}

// "cannot unmarshal !!str `abc` into int64". Long values are cut so the text stays short.
std::string unmarshalText(const YAML::Node& n, std::string_view into) {
  std::string message = "cannot unmarshal " + shownTag(n);
  if (n.IsScalar()) {
    std::string value = n.Scalar();
    if (value.size() > 10) value = value.substr(0, 7) + "...";
    for (char& c : value)
      if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    message += " `" + value + "`";
  }
  message += " into " + std::string(into);
  return message;
}

// "line 3: cannot unmarshal !!str `abc` into int64".
Error typeError(const YAML::Node& n, std::string_view into) { return yamlError(lineOf(n), unmarshalText(n, into)); }

// How a number field reads a scalar: by its text when plain, or when tagged !!int / !!float and
// the text agrees. Anything quoted or otherwise tagged is text, never a number.
Kind numberKind(const YAML::Node& n) {
  const std::string& tag = n.Tag();
  Kind k = resolvePlain(n.Scalar());
  if (tag == kPlainTag) return k;
  if ((tag == kIntTag || tag == kFloatTag) && (k == Kind::Int || k == Kind::Float)) return k;
  return Kind::Str;
}

template <class Int>
std::optional<Int> parseWhole(std::string_view s, int base) {
  Int v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Text already known to match isIntText.
std::optional<int64_t> parseInt(std::string_view s) {
  if (s.starts_with("0o")) return parseWhole<int64_t>(s.substr(2), 8);
  if (s.starts_with("0x")) return parseWhole<int64_t>(s.substr(2), 16);
  // from_chars takes a minus but not a plus.
  if (s.starts_with('+')) s.remove_prefix(1);
  return parseWhole<int64_t>(s, 10);
}

// For a decimal number that from_chars found out of range: whether it is too large for a double
// (true) rather than too close to zero (false). Out-of-range values are at least 10^300 away from
// 1 either way, so the power of ten of the first significant digit tells them apart.
bool beyondDoubleRange(std::string_view s) {
  if (s.starts_with('-')) s.remove_prefix(1);
  int64_t intDigits = 0;       // digits before the point
  int64_t firstSignificant = -1;  // index of the first non-zero digit among all digits
  int64_t index = 0;
  size_t i = 0;
  bool afterPoint = false;
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    if (s[i] == '.') {
      afterPoint = true;
      continue;
    }
    if (firstSignificant < 0 && s[i] != '0') firstSignificant = index;
    ++index;
    if (!afterPoint) ++intDigits;
  }
  int64_t exponent = 0;
  if (i < s.size()) {
    std::string_view e = s.substr(i + 1);
    bool negative = e.starts_with('-');
    if (negative || e.starts_with('+')) e.remove_prefix(1);
    // An exponent of more digits than fit is huge either way.
    if (std::from_chars(e.data(), e.data() + e.size(), exponent).ec != std::errc()) exponent = INT64_MAX / 2;
    exponent = std::min<int64_t>(exponent, INT64_MAX / 2);
    if (negative) exponent = -exponent;
  }
  // The value lies in [10^(m-1), 10^m) with m = intDigits - firstSignificant + exponent.
  return intDigits - firstSignificant + exponent > 0;
}

// Text already known to match isFloatText, or a decimal integer. Empty when the value is beyond
// the range of a double; a value too small to represent becomes zero, as strtod gives it.
std::optional<double> parseFloat(const std::string& s) {
  if (isNanText(s)) return std::numeric_limits<double>::quiet_NaN();
  if (isInfText(s))
    return s[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  // from_chars reads the C form whatever the process locale (YAML never writes a decimal comma);
  // it takes a minus but not a plus.
  std::string_view t = s;
  if (t.starts_with('+')) t.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec == std::errc::result_out_of_range) {
    if (beyondDoubleRange(t)) return std::nullopt;
    return t.starts_with('-') ? -0.0 : 0.0;
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// ---- Unclosed quotes --------------------------------------------------------------------------

// yaml-cpp 0.7 accepts a quoted scalar that is never closed as long as the text ends in a line
// break, and swallows every line after the opening quote into its value: later settings would
// vanish without a word. Such a scalar always runs to the end of the text, so looking for its
// closing quote from where it starts tells it apart.
class UnclosedQuoteFinder : public YAML::EventHandler {
 public:
  explicit UnclosedQuoteFinder(std::string_view text) : text_(text) {
    // Marks do not count a UTF-8 byte order mark.
    if (text_.starts_with("\xEF\xBB\xBF")) text_.remove_prefix(3);
  }

  // 1-based line of the first opening quote that is never closed.
  std::optional<int> line() const { return line_; }

  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t, const std::string&) override {
    if (!line_ && mark.pos >= 0 && !closed(static_cast<size_t>(mark.pos))) line_ = mark.line + 1;
  }
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}

 private:
  static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

  bool closed(size_t i) const {
    const size_t n = text_.size();
    // The mark sits on the tag or anchor when one is written before the value.
    while (i < n && (text_[i] == '!' || text_[i] == '&')) {
      while (i < n && !isSpace(text_[i])) ++i;
      while (i < n && isSpace(text_[i])) ++i;
    }
    if (i >= n || (text_[i] != '\'' && text_[i] != '"')) return true;  // plain or block scalar
    const char quote = text_[i];
    for (++i; i < n; ++i) {
      if (quote == '"' && text_[i] == '\\') {
        ++i;  // the escaped character cannot close the scalar
      } else if (text_[i] == quote) {
        if (quote == '\'' && i + 1 < n && text_[i + 1] == '\'') {
          ++i;  // '' stands for one quote inside single quotes
        } else {
          return true;
        }
      }
    }
    return false;
  }

  std::string_view text_;
  std::optional<int> line_;
};

// ---- Field decoding ---------------------------------------------------------------------------

Status decode(const YAML::Node& n, std::string& out) {
  if (isNull(n)) return {};
  if (!n.IsScalar()) return std::unexpected(typeError(n, "string"));
  out = n.Scalar();
  return {};
}

Status decode(const YAML::Node& n, int64_t& out) {
  if (isNull(n)) return {};
  if (n.IsScalar()) {
    const std::string& s = n.Scalar();
    switch (numberKind(n)) {
      case Kind::Int:
        if (auto v = parseInt(s)) {
          out = *v;
          return {};
        }
        break;
      case Kind::Float:
        // A fraction is cut toward zero; NaN fails both comparisons, so it is refused with the
        // infinities and everything else an int64 cannot hold.
        if (auto v = parseFloat(s); v && *v >= -0x1p63 && *v < 0x1p63) {
          out = static_cast<int64_t>(std::trunc(*v));
          return {};
        }
        break;
      default: break;
    }
  }
  return std::unexpected(typeError(n, "int64"));
}

Status decode(const YAML::Node& n, double& out) {
  if (isNull(n)) return {};
  if (n.IsScalar()) {
    const std::string& s = n.Scalar();
    std::optional<double> v;
    switch (numberKind(n)) {
      case Kind::Int:
        if (s.starts_with("0o")) {
          if (auto u = parseWhole<uint64_t>(s.substr(2), 8)) v = static_cast<double>(*u);
        } else if (s.starts_with("0x")) {
          if (auto u = parseWhole<uint64_t>(s.substr(2), 16)) v = static_cast<double>(*u);
        } else {
          // Decimal integers too long for 64 bits still make fine doubles.
          v = parseFloat(s);
        }
        break;
      case Kind::Float: v = parseFloat(s); break;
      default: break;
    }
    if (v) {
      out = *v;
      return {};
    }
  }
  return std::unexpected(typeError(n, "float64"));
}

using Member = std::variant<std::string Config::*, int64_t Config::*, double Config::*>;

constexpr std::array<std::pair<std::string_view, Member>, 9> kFields{{
    {"port", &Config::Port},
    {"timer_interval", &Config::TimerInterval},
    {"api_rate_limit", &Config::APIRateLimit},
    {"callback_url", &Config::CallbackURL},
    {"new_price", &Config::NewPrice},
    {"placeholder_down_price", &Config::PlaceholderDownPrice},
    {"min_shipping_fee", &Config::MinShippingFee},
    {"min_price", &Config::MinPrice},
    {"query_index", &Config::QueryIndex},
}};

constexpr std::array<std::pair<std::string_view, std::string MarketplaceEndpoints::*>, 6> kMarketplaceFields{{
    {"search_host", &MarketplaceEndpoints::searchHost},
    {"item_host", &MarketplaceEndpoints::itemHost},
    {"login_host", &MarketplaceEndpoints::loginHost},
    {"user_host", &MarketplaceEndpoints::userHost},
    {"sso_host", &MarketplaceEndpoints::ssoHost},
    {"ca_file", &MarketplaceEndpoints::caFile},
}};

template <class Table>
auto findField(const Table& table, std::string_view key) -> const typename Table::value_type* {
  for (const auto& entry : table)
    if (entry.first == key) return &entry;
  return nullptr;
}

// yaml-cpp keeps both pairs of a repeated key and lookups silently take the first, so a file
// that says two things about one setting would load without a word.
Status checkUniqueKeys(const YAML::Node& map) {
  std::unordered_map<std::string, int> firstLine;
  for (const auto& kv : map) {
    if (!kv.first.IsScalar()) continue;
    auto [it, inserted] = firstLine.emplace(kv.first.Scalar(), lineOf(kv.first));
    if (!inserted)
      return std::unexpected(yamlError(lineOf(kv.first), "mapping key " +
                                                             quoted(kv.first.Scalar(), OtherControls::kept) +
                                                             " already defined at line " + std::to_string(it->second)));
  }
  return {};
}

Status decodeMarketplace(const YAML::Node& n, MarketplaceEndpoints& out) {
  if (isNull(n)) return {};
  if (!n.IsMap()) return std::unexpected(typeError(n, "config.MarketplaceEndpoints"));
  if (auto st = checkUniqueKeys(n); !st) return st;
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) continue;
    const auto* field = findField(kMarketplaceFields, kv.first.Scalar());
    if (!field) continue;
    std::string value;
    if (auto st = decode(kv.second, value); !st) return st;
    // An empty value keeps the built-in host rather than pointing at nothing.
    if (!value.empty()) out.*(field->second) = std::move(value);
  }
  return {};
}

// ---- Who may reach the API ---------------------------------------------------------------------

// "yaml: line 4: bind_address: ...": unlike a type error in the record, the message names the key,
// since these keys are set for a purpose and a seller should not have to guess which one failed.
Error keyError(const YAML::Node& n, std::string_view key, std::string_view message) {
  return yamlError(lineOf(n), std::string(key) + ": " + std::string(message));
}

// A client sends the key in a header, where spaces at either end vanish and control bytes cannot go.
bool isVisibleAscii(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c > ' ' && c < '\x7f'; });
}

// An origin as a browser writes it in its Origin header: scheme "://" host, and ":" port unless
// it is the scheme's default; no path, not even "/".
bool isOrigin(std::string_view s) {
  auto sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  for (size_t i = 0; i < sep; ++i) {
    char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && (i == 0 || !(isDecimalDigit(c) || c == '+' || c == '-' || c == '.'))) return false;
  }
  std::string_view authority = s.substr(sep + 3);
  std::string_view port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    port = authority.substr(close + 1);
    authority = authority.substr(1, close - 1);
    if (!allOf(authority, [](char c) { return isHexDigit(c) || c == ':' || c == '.'; })) return false;
  } else {
    auto colon = authority.find(':');
    if (colon != std::string_view::npos) {
      port = authority.substr(colon);
      authority = authority.substr(0, colon);
    }
    // Letters, digits and the other characters a host name may hold; nothing that starts a path,
    // a query or user information.
    if (!allOf(authority, [](char c) {
          return static_cast<unsigned char>(c) > ' ' && c != 0x7f && c != '/' && c != '?' && c != '#' && c != '@' &&
                 c != '[' && c != ']' && c != '\\';
        }))
      return false;
  }
  if (port.empty()) return true;
  port.remove_prefix(1);  // the ':'
  return port.size() <= 5 && allOf(port, isDecimalDigit) && std::stoul(std::string(port)) <= 65535;
}

Status decodeBindAddress(const YAML::Node& n, AccessSettings& out) {
  if (isNull(n)) return {};
  if (!n.IsScalar()) return std::unexpected(keyError(n, "bind_address", unmarshalText(n, "string")));
  const std::string& text = n.Scalar();
  if (text.empty()) return {};  // as with no key: every interface
  auto address = parseIpAddress(text);
  if (!address)
    return std::unexpected(keyError(
        n, "bind_address", quoted(text, OtherControls::kept) + " is not an IP address (such as 127.0.0.1 or ::1)"));
  out.bindAddress = text;
  out.loopbackOnly = address->loopback();
  return {};
}

Status decodeAllowedOrigins(const YAML::Node& n, AccessSettings& out) {
  if (isNull(n)) return {};
  if (!n.IsSequence()) return std::unexpected(keyError(n, "allowed_origins", unmarshalText(n, "[]string")));
  std::vector<std::string> origins;
  for (const auto& item : n) {
    if (!item.IsScalar() && !item.IsNull())
      return std::unexpected(keyError(item, "allowed_origins", unmarshalText(item, "string")));
    std::string text = item.IsScalar() ? item.Scalar() : std::string();
    if (!isOrigin(text))
      return std::unexpected(keyError(
          item, "allowed_origins",
          quoted(text, OtherControls::kept) +
              " is not an origin (scheme://host or scheme://host:port, without a path)"));
    origins.push_back(std::move(text));
  }
  out.allowedOrigins = std::move(origins);
  return {};
}

// No message shows the value: it is a secret, and start-up failures end up in logs and boxes.
Status decodeApiKey(const YAML::Node& n, AccessSettings& out) {
  if (isNull(n)) return {};
  if (!n.IsScalar()) return std::unexpected(keyError(n, "api_key", unmarshalText(n, "string")));
  const std::string& key = n.Scalar();
  if (key.empty()) return std::unexpected(keyError(n, "api_key", "is empty (leave the key out to ask for no key)"));
  if (!isVisibleAscii(key))
    return std::unexpected(keyError(n, "api_key", "may hold only printable ASCII characters, without spaces"));
  out.apiKey = key;
  return {};
}

// ---- The decision records ----------------------------------------------------------------------

// A whole number, 0 or more, written as a plain number (a quoted one is text, as in the record's
// fields); `meaning` completes the message that names the key: "<value> is not <meaning>".
Status decodeCount(const YAML::Node& n, const char* key, const char* meaning, int64_t& out) {
  if (isNull(n)) return {};
  if (n.IsScalar() && numberKind(n) == Kind::Int) {
    if (auto v = parseInt(n.Scalar()); v && *v >= 0) {
      out = *v;
      return {};
    }
  }
  std::string shown = n.IsScalar() ? quoted(n.Scalar(), OtherControls::kept) : shownTag(n);
  return std::unexpected(keyError(n, key, shown + " is not " + meaning));
}

// true or false, written plain (a quoted "true" is text).
Status decodeSwitch(const YAML::Node& n, const char* key, bool& out) {
  if (isNull(n)) return {};
  if (n.IsScalar() && n.Tag() == kPlainTag && isBoolText(n.Scalar())) {
    out = n.Scalar().front() == 't' || n.Scalar().front() == 'T';
    return {};
  }
  std::string shown = n.IsScalar() ? quoted(n.Scalar(), OtherControls::kept) : shownTag(n);
  return std::unexpected(keyError(n, key, shown + " is not true or false"));
}

// ---- Delivery and repricing ----------------------------------------------------------------------

// A number of hours, 0 or more, a fraction allowed, written as a plain number.
Status decodeRepriceAfterHours(const YAML::Node& n, double& out) {
  if (isNull(n)) return {};
  if (n.IsScalar() && (numberKind(n) == Kind::Int || numberKind(n) == Kind::Float)) {
    if (auto v = parseFloat(n.Scalar()); v && std::isfinite(*v) && *v >= 0) {
      out = *v;
      return {};
    }
  }
  std::string shown = n.IsScalar() ? quoted(n.Scalar(), OtherControls::kept) : shownTag(n);
  return std::unexpected(keyError(
      n, "reprice_after_hours", shown + " is not a number of hours (0 or more, a fraction allowed; 0 never reprices)"));
}

// A number of minutes, 0 or more, a fraction allowed, written as a plain number.
Status decodeRestMinutes(const YAML::Node& n, double& out) {
  if (isNull(n)) return {};
  if (n.IsScalar() && (numberKind(n) == Kind::Int || numberKind(n) == Kind::Float)) {
    if (auto v = parseFloat(n.Scalar()); v && std::isfinite(*v) && *v >= 0 && *v <= 1e6) {
      out = *v;
      return {};
    }
  }
  std::string shown = n.IsScalar() ? quoted(n.Scalar(), OtherControls::kept) : shownTag(n);
  return std::unexpected(keyError(
      n, "token_rest_minutes", shown + " is not a number of minutes (0 to 1000000, a fraction allowed; 0 never rests)"));
}

// How many searches at once: a whole number from 1 to 16.
Status decodeConcurrency(const YAML::Node& n, int64_t& out) {
  if (isNull(n)) return {};
  constexpr const char* meaning = "a number of searches at once (a whole number from 1 to 16)";
  int64_t v = 0;
  if (auto st = decodeCount(n, "search_concurrency", meaning, v); !st) return st;
  if (v < 1 || v > 16)
    return std::unexpected(keyError(n, "search_concurrency", quoted(n.Scalar(), OtherControls::kept) + " is not " + meaning));
  out = v;
  return {};
}

// A percentage above 0 (and below 100 when `below100`), a fraction allowed, written as a plain
// number.
Status decodePercent(const YAML::Node& n, const char* key, bool below100, std::optional<double>& out) {
  if (isNull(n)) return {};
  if (n.IsScalar() && (numberKind(n) == Kind::Int || numberKind(n) == Kind::Float)) {
    if (auto v = parseFloat(n.Scalar()); v && std::isfinite(*v) && *v > 0 && (!below100 || *v < 100)) {
      out = *v;
      return {};
    }
  }
  std::string shown = n.IsScalar() ? quoted(n.Scalar(), OtherControls::kept) : shownTag(n);
  return std::unexpected(keyError(n, key,
                                  shown + (below100 ? " is not a percentage above 0 and below 100"
                                                    : " is not a percentage above 0")));
}

// ---- Alerts ------------------------------------------------------------------------------------------

bool isAlertKind(std::string_view kind) {
  return kind == "wecom" || kind == "dingtalk" || kind == "feishu" || kind == "json";
}

// No message shows an address or a secret: both are the robot's keys.
Status decodeAlertWebhook(const YAML::Node& item, AlertWebhook& out) {
  constexpr std::string_view key = "alert_webhook";
  if (!item.IsMap()) return std::unexpected(keyError(item, key, "each webhook is a mapping {url, kind, secret}"));
  if (auto st = checkUniqueKeys(item); !st) return st;
  for (const auto& kv : item) {
    const std::string name = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
    std::string* field = name == "url" ? &out.url : name == "kind" ? &out.kind : name == "secret" ? &out.secret : nullptr;
    if (!field)
      return std::unexpected(keyError(kv.first, key, quoted(name, OtherControls::kept) + " is not url, kind or secret"));
    if (!kv.second.IsScalar()) return std::unexpected(keyError(kv.second, key, name + " is not a text"));
    *field = kv.second.Scalar();
  }
  if (out.url.empty()) return std::unexpected(keyError(item, key, "url is missing"));
  if (!(out.url.starts_with("https://") || out.url.starts_with("http://")) || !isVisibleAscii(out.url))
    return std::unexpected(keyError(item, key, "url is not an http:// or https:// address (the one the robot shows)"));
  if (!isAlertKind(out.kind))
    return std::unexpected(
        keyError(item, key, "kind " + quoted(out.kind, OtherControls::kept) + " is not wecom, dingtalk, feishu or json"));
  if (!out.secret.empty() && out.kind != "dingtalk" && out.kind != "feishu")
    return std::unexpected(keyError(item, key, "secret is only for dingtalk and feishu"));
  if (!out.secret.empty() && !isVisibleAscii(out.secret))
    return std::unexpected(keyError(item, key, "secret may hold only printable ASCII characters, without spaces"));
  return {};
}

Status decodeAlertWebhooks(const YAML::Node& n, AlertSettings& out) {
  if (isNull(n)) return {};
  if (!n.IsSequence()) return std::unexpected(keyError(n, "alert_webhook", "is not a list of webhooks"));
  std::vector<AlertWebhook> hooks;
  for (const auto& item : n) {
    AlertWebhook hook;
    if (auto st = decodeAlertWebhook(item, hook); !st) return st;
    hooks.push_back(std::move(hook));
  }
  out.webhooks = std::move(hooks);
  return {};
}

Status decodeQuietMinutes(const YAML::Node& n, int64_t& out) {
  if (isNull(n)) return {};
  int64_t minutes = 0;
  constexpr const char* meaning = "a number of minutes (a whole number, 1 or more)";
  if (auto st = decodeCount(n, "alert_quiet_minutes", meaning, minutes); !st) return st;
  if (minutes < 1)
    return std::unexpected(keyError(n, "alert_quiet_minutes", quoted(n.Scalar(), OtherControls::kept) + " is not " + meaning));
  out = minutes;
  return {};
}

Result<Loaded> decodeDocument(const YAML::Node& root) {
  auto cfg = std::make_shared<Config>();
  Loaded loaded;
  // An empty document (no text, only comments, or a lone null) leaves every setting at zero.
  if (!isNull(root)) {
    if (!root.IsMap()) return std::unexpected(typeError(root, "config.Config"));
    if (auto st = checkUniqueKeys(root); !st) return std::unexpected(st.error());
    YAML::Node adaptiveAt;
    for (const auto& kv : root) {
      if (!kv.first.IsScalar()) continue;
      const std::string& key = kv.first.Scalar();
      Status st;
      if (const auto* field = findField(kFields, key)) {
        st = std::visit([&](auto member) { return decode(kv.second, (*cfg).*member); }, field->second);
      } else if (key == "marketplace") {
        st = decodeMarketplace(kv.second, loaded.marketplace);
      } else if (key == "bind_address") {
        st = decodeBindAddress(kv.second, loaded.access);
      } else if (key == "allowed_origins") {
        st = decodeAllowedOrigins(kv.second, loaded.access);
      } else if (key == "api_key") {
        st = decodeApiKey(kv.second, loaded.access);
      } else if (key == "history_days") {
        st = decodeCount(kv.second, "history_days",
                         "a number of days (a whole number, 0 or more; 0 keeps every age)", loaded.historyDays);
      } else if (key == "callback_retry") {
        st = decodeCount(kv.second, "callback_retry", "a number of tries (a whole number, 0 or more; 0 posts once)",
                         loaded.callbackRetry);
      } else if (key == "register_updates") {
        st = decodeSwitch(kv.second, "register_updates", loaded.registerUpdates);
      } else if (key == "reprice_after_hours") {
        st = decodeRepriceAfterHours(kv.second, loaded.repriceAfterHours);
      } else if (key == "reprice_adaptive") {
        st = decodeSwitch(kv.second, "reprice_adaptive", loaded.repriceAdaptive);
        if (st && loaded.repriceAdaptive) adaptiveAt = kv.second;
      } else if (key == "token_rest_minutes") {
        st = decodeRestMinutes(kv.second, loaded.tokenRestMinutes);
      } else if (key == "search_concurrency") {
        st = decodeConcurrency(kv.second, loaded.searchConcurrency);
      } else if (key == "max_drop_percent") {
        st = decodePercent(kv.second, "max_drop_percent", true, loaded.guards.maxDropPercent);
      } else if (key == "max_rise_percent") {
        st = decodePercent(kv.second, "max_rise_percent", false, loaded.guards.maxRisePercent);
      } else if (key == "outlier_percent") {
        st = decodePercent(kv.second, "outlier_percent", true, loaded.guards.outlierPercent);
      } else if (key == "alert_webhook") {
        st = decodeAlertWebhooks(kv.second, loaded.alerts);
      } else if (key == "alert_quiet_minutes") {
        st = decodeQuietMinutes(kv.second, loaded.alerts.quietMinutes);
      }
      if (!st) return std::unexpected(st.error());
    }
    // Due times of their own need the hours they are measured in.
    if (loaded.repriceAdaptive && loaded.repriceAfterHours <= 0)
      return std::unexpected(keyError(adaptiveAt, "reprice_adaptive", "true needs reprice_after_hours above 0"));
  }
  loaded.config = std::move(cfg);
  return loaded;
}

}  // namespace

Result<Loaded> Parse(const std::string& text) {
  try {
    YAML::Node root = YAML::Load(text);
    std::istringstream in(text);
    YAML::Parser parser(in);
    UnclosedQuoteFinder finder(text);
    parser.HandleNextDocument(finder);
    if (auto line = finder.line()) return std::unexpected(yamlError(*line, "unclosed quoted scalar"));
    return decodeDocument(root);
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return fail("yaml: " + e.msg);
    return std::unexpected(yamlError(e.mark.line + 1, e.msg));
  }
}

Result<Loaded> LoadAll(const std::string& path) {
  auto text = readWholeFile(path, kMaxConfigMiB);
  if (!text) return std::unexpected(std::move(text.error()));
  return Parse(*text);
}

Result<std::shared_ptr<const Config>> Load(const std::string& path) {
  auto loaded = LoadAll(path);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return std::move(loaded->config);
}

void SetGlobal(std::shared_ptr<const Config> cfg) {
  WriterMutexLock lock(globalMu);
  globalConfig = std::move(cfg);
}

std::shared_ptr<const Config> GetGlobal() {
  ReaderMutexLock lock(globalMu);
  return globalConfig;
}

}  // namespace pricing::config
