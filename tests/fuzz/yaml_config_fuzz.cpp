// config::Parse, the YAML loader, on any text.
//
// Input: the file's text, whole. A text that loads is written back as YAML and must load to the
// same settings, the access keys included.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "fuzz_support.hpp"

namespace {

using pricing::config::Config;
using pricing::config::Loaded;

// A YAML double-quoted scalar. Only printable ASCII is written as it is: every other byte of a
// valid UTF-8 text goes as itself, control bytes as \xXX escapes.
std::string yamlQuoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20 || b == 0x7f) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string yamlNumber(double v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

bool sameNumber(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Texts the round trip can carry: yaml-cpp reads UTF-8, and folds the line breaks of Unicode
// (NEL, U+2028, U+2029) inside quoted scalars like any other line break.
bool writable(std::string_view s) {
  return pricing::fuzz::isValidUtf8(s) && s.find("\xC2\x85") == std::string_view::npos &&
         s.find("\xE2\x80\xA8") == std::string_view::npos && s.find("\xE2\x80\xA9") == std::string_view::npos;
}

std::string writeBack(const Loaded& loaded) {
  const Config& c = *loaded.config;
  const auto& m = loaded.marketplace;
  std::string y;
  y += "port: " + yamlQuoted(c.Port) + "\n";
  y += "timer_interval: " + std::to_string(c.TimerInterval) + "\n";
  y += "api_rate_limit: " + std::to_string(c.APIRateLimit) + "\n";
  y += "callback_url: " + yamlQuoted(c.CallbackURL) + "\n";
  y += "new_price: " + yamlNumber(c.NewPrice) + "\n";
  y += "placeholder_down_price: " + yamlNumber(c.PlaceholderDownPrice) + "\n";
  y += "min_shipping_fee: " + yamlNumber(c.MinShippingFee) + "\n";
  y += "min_price: " + yamlNumber(c.MinPrice) + "\n";
  y += "query_index: " + std::to_string(c.QueryIndex) + "\n";
  y += "marketplace:\n";
  y += "  search_host: " + yamlQuoted(m.searchHost) + "\n";
  y += "  item_host: " + yamlQuoted(m.itemHost) + "\n";
  y += "  login_host: " + yamlQuoted(m.loginHost) + "\n";
  y += "  user_host: " + yamlQuoted(m.userHost) + "\n";
  y += "  sso_host: " + yamlQuoted(m.ssoHost) + "\n";
  y += "  ca_file: " + yamlQuoted(m.caFile) + "\n";
  const auto& a = loaded.access;
  if (!a.bindAddress.empty()) y += "bind_address: " + yamlQuoted(a.bindAddress) + "\n";
  if (a.allowedOrigins) {
    y += "allowed_origins: [";
    for (size_t i = 0; i < a.allowedOrigins->size(); ++i) y += (i ? ", " : "") + yamlQuoted((*a.allowedOrigins)[i]);
    y += "]\n";
  }
  if (!a.apiKey.empty()) y += "api_key: " + yamlQuoted(a.apiKey) + "\n";
  return y;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto loaded = pricing::config::Parse(text);
  if (!loaded) {
    FUZZ_CHECK(loaded.error().message().starts_with("yaml: "));
    return 0;
  }
  FUZZ_CHECK(loaded->config != nullptr);
  const Config& c = *loaded->config;
  const auto& m = loaded->marketplace;
  for (const std::string* s : {&c.Port, &c.CallbackURL, &m.searchHost, &m.itemHost, &m.loginHost, &m.userHost,
                               &m.ssoHost, &m.caFile})
    if (!writable(*s)) return 0;
  const auto& a = loaded->access;
  // The access keys accept ASCII alone, except for an origin's host.
  if (a.allowedOrigins)
    for (const std::string& origin : *a.allowedOrigins)
      if (!writable(origin)) return 0;

  const std::string yaml = writeBack(*loaded);
  const auto again = pricing::config::Parse(yaml);
  if (!again) std::fprintf(stderr, "written back:\n%s\nerror: %s\n", yaml.c_str(), again.error().message().c_str());
  FUZZ_CHECK(again.has_value());
  const Config& d = *again->config;
  FUZZ_CHECK(d.Port == c.Port);
  FUZZ_CHECK(d.TimerInterval == c.TimerInterval);
  FUZZ_CHECK(d.APIRateLimit == c.APIRateLimit);
  FUZZ_CHECK(d.CallbackURL == c.CallbackURL);
  FUZZ_CHECK(sameNumber(d.NewPrice, c.NewPrice));
  FUZZ_CHECK(sameNumber(d.PlaceholderDownPrice, c.PlaceholderDownPrice));
  FUZZ_CHECK(sameNumber(d.MinShippingFee, c.MinShippingFee));
  FUZZ_CHECK(sameNumber(d.MinPrice, c.MinPrice));
  FUZZ_CHECK(d.QueryIndex == c.QueryIndex);
  const auto& n = again->marketplace;
  FUZZ_CHECK(n.searchHost == m.searchHost && n.itemHost == m.itemHost && n.loginHost == m.loginHost &&
             n.userHost == m.userHost && n.ssoHost == m.ssoHost && n.caFile == m.caFile);
  const auto& b = again->access;
  FUZZ_CHECK(b.bindAddress == a.bindAddress && b.loopbackOnly == a.loopbackOnly);
  FUZZ_CHECK(b.allowedOrigins == a.allowedOrigins && b.apiKey == a.apiKey);
  return 0;
}
