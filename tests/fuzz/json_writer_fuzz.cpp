// jsonQuote / appendJsonString on any bytes, and jsonNumber on any double.
//
// Input: the bytes to quote, whole; the first eight of them also make the double.

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "net/json_writer.hpp"

namespace {

void checkQuoted(std::string_view in) {
  const std::string out = pricing::net::jsonQuote(in);
  std::string appended = "[1,";
  pricing::net::appendJsonString(appended, in);
  FUZZ_CHECK(appended == "[1," + out);

  FUZZ_CHECK(out.size() >= 2 && out.front() == '"' && out.back() == '"');
  FUZZ_CHECK(pricing::fuzz::isValidUtf8(out));
  for (char c : out) {
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);
    FUZZ_CHECK(c != '<' && c != '>' && c != '&');
  }
  // Raw U+2028 / U+2029 end a JavaScript string literal.
  FUZZ_CHECK(out.find("\xE2\x80\xA8") == std::string::npos && out.find("\xE2\x80\xA9") == std::string::npos);

  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(out);
  } catch (const nlohmann::json::exception& e) {
    std::fprintf(stderr, "not JSON: %s\n", e.what());
    __builtin_trap();
  }
  FUZZ_CHECK(parsed.is_string());
  const std::string& back = parsed.get_ref<const std::string&>();
  if (pricing::fuzz::isValidUtf8(in)) {
    FUZZ_CHECK(back == in);
  } else {
    // Only the invalid bytes change, each into U+FFFD, so the text can only grow.
    FUZZ_CHECK(back != in);
    FUZZ_CHECK(back.find("\xEF\xBF\xBD") != std::string::npos);
    FUZZ_CHECK(back.size() >= in.size());
  }
}

void checkNumber(double v) {
  const auto text = pricing::net::jsonNumber(v);
  FUZZ_CHECK(text.has_value() == std::isfinite(v));
  if (!text) return;
  const double a = std::fabs(v);
  const bool exponent = text->find('e') != std::string::npos;
  FUZZ_CHECK(exponent == (a != 0 && (a < 1e-6 || a >= 1e21)));
  FUZZ_CHECK(text->find("e-0") == std::string::npos && text->find("e+0") == std::string::npos);
  const auto parsed = nlohmann::json::parse(*text, nullptr, false);
  FUZZ_CHECK(!parsed.is_discarded() && parsed.is_number());
  // The shortest form still reads back as the very same double.
  FUZZ_CHECK(parsed.get<double>() == v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  checkQuoted(in);
  if (size >= sizeof(double)) {
    double v;
    std::memcpy(&v, data, sizeof v);
    checkNumber(v);
  }
  return 0;
}
