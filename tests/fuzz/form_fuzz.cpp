// Query strings and URL-encoded request bodies: formUnescape/formEscape, parseQuery/encodeQuery
// and RequestForm::parse.
//
// Input: byte 0 picks the method, byte 1 the Content-Type; then the raw query up to the first
// line feed, and the body after it.

#include <array>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "net/form.hpp"

namespace {

using pricing::net::FormValues;
using pricing::net::Request;
using pricing::net::RequestForm;

constexpr std::array<std::string_view, 7> kMethods{"POST", "PUT", "PATCH", "GET", "post", "DELETE", "OPTIONS"};

// The empty entry sends no Content-Type header at all.
constexpr std::array<std::string_view, 8> kContentTypes{
    "application/x-www-form-urlencoded",
    "Application/X-WWW-Form-URLEncoded; charset=UTF-8",
    " application/x-www-form-urlencoded ;",
    "application/x-www-form-urlencoded; charset=\"utf-8\"; q",
    "",
    "text/plain",
    "application/x-www-form-urlencodedx",
    "application/json",
};

bool carriesFormBody(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

bool urlEncodedType(size_t index) { return index <= 3; }

// encodeQuery's output must read back as the same values, with nothing dropped.
void checkEncodeRoundTrip(const FormValues& values) {
  const std::string encoded = pricing::net::encodeQuery(values);
  const auto again = pricing::net::parseQuery(encoded);
  FUZZ_CHECK(again.clean);
  FUZZ_CHECK(again.values == values);
}

void checkEscapeRoundTrip(std::string_view text) {
  const std::string escaped = pricing::net::formEscape(text);
  for (size_t i = 0; i < escaped.size(); ++i) {
    char c = escaped[i];
    bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                 c == '_' || c == '.' || c == '~' || c == '+' || c == '%';
    FUZZ_CHECK(plain);
    if (c == '%') {
      FUZZ_CHECK(i + 2 < escaped.size());
      for (char h : escaped.substr(i + 1, 2)) FUZZ_CHECK((h >= '0' && h <= '9') || (h >= 'A' && h <= 'F'));
    }
  }
  const auto back = pricing::net::formUnescape(escaped);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pricing::fuzz::Input in(data, size);
  const std::string_view method = kMethods[in.byte() % kMethods.size()];
  const size_t typeIndex = in.byte() % kContentTypes.size();

  Request req;
  req.method = std::string(method);
  req.rawQuery = std::string(in.line());
  req.body = std::string(in.rest());
  if (!kContentTypes[typeIndex].empty()) req.headers.add("Content-Type", std::string(kContentTypes[typeIndex]));

  // Any bytes survive escaping and unescaping, decoded text included.
  checkEscapeRoundTrip(req.body);
  checkEscapeRoundTrip(req.rawQuery);
  if (auto unescaped = pricing::net::formUnescape(req.rawQuery)) checkEscapeRoundTrip(*unescaped);

  const auto query = pricing::net::parseQuery(req.rawQuery);
  checkEncodeRoundTrip(query.values);

  const RequestForm form = RequestForm::parse(req);
  FUZZ_CHECK(!form.multipart());
  FUZZ_CHECK(form.query() == query.values);
  if (urlEncodedType(typeIndex) && carriesFormBody(method)) {
    const auto body = pricing::net::parseQuery(req.body);
    FUZZ_CHECK(form.body() == body.values);
    checkEncodeRoundTrip(body.values);
  } else {
    // A GET's body, or one of another media type, is never read as a form.
    FUZZ_CHECK(form.body().empty());
  }

  // value(): a URL-encoded body wins over the query; bodyValue(): the body alone.
  for (const auto& [name, values] : form.query()) {
    FUZZ_CHECK(!values.empty());
    const std::string expected = form.bodyHas(name) ? form.body().at(name).front() : values.front();
    FUZZ_CHECK(form.value(name) == expected);
  }
  for (const auto& [name, values] : form.body()) {
    FUZZ_CHECK(form.bodyHas(name));
    FUZZ_CHECK(form.bodyValue(name) == values.front());
    FUZZ_CHECK(form.value(name) == values.front());
  }
  return 0;
}
