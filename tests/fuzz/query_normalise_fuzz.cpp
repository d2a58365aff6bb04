// normaliseUrl, the first outbound rule, on any text. Nothing is ever sent.
//
// Input: the URL, whole.

#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "net/form.hpp"
#include "net/outbound.hpp"

namespace {

// The query of a URL as the outbound rules read it: after the first '?', without the fragment.
std::string_view queryOf(std::string_view url) {
  url = url.substr(0, url.find('#'));
  size_t q = url.find('?');
  return q == std::string_view::npos ? std::string_view() : url.substr(q + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);
  const auto normalised = pricing::net::normaliseUrl(url);
  if (!normalised.url) {
    FUZZ_CHECK(!normalised.error.empty());
    return 0;
  }
  const std::string& out = *normalised.url;
  FUZZ_CHECK(normalised.error.empty());
  FUZZ_CHECK(out.starts_with("http://") || out.starts_with("https://"));
  FUZZ_CHECK(out.find('#') == std::string::npos);
  for (char c : out) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);

  // Normalising is idempotent: what would be sent normalises to itself.
  const auto twice = pricing::net::normaliseUrl(out);
  FUZZ_CHECK(twice.url.has_value());
  FUZZ_CHECK(*twice.url == out);

  // The query is the form layer's reading of the original query, re-encoded with keys in byte
  // order: the outbound code and the form code must agree on what a query says.
  const auto expected = pricing::net::encodeQuery(pricing::net::parseQuery(queryOf(url)).values);
  FUZZ_CHECK(queryOf(out) == expected);
  FUZZ_CHECK(out.find('?') == std::string::npos || !expected.empty());
  return 0;
}
