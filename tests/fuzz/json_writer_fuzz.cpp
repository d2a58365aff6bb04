// jsonQuote / appendJsonString on any bytes, and jsonNumber on any double.
//
// Input: the bytes to quote, whole; each of its first 16 eight-byte groups also makes two doubles:
// its bits as they are, and the same sign and fraction with the binary exponent folded into
// [-20, 70], so that about half of the numbers land in the plain form's range (1e-6 to 1e21) and
// cross both of its ends, which raw bits rarely do.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// The significant digits of a number text: without sign, point, exponent, and leading or trailing
// zeros ("" for zero).
std::string significantDigits(std::string_view text) {
  std::string digits;
  for (char c : text.substr(0, text.find('e'))) {
    if (c >= '0' && c <= '9') digits += c;
  }
  const size_t first = digits.find_first_not_of('0');
  digits.erase(0, first == std::string::npos ? digits.size() : first);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return digits;
}

// The fewest significant digits with which glibc's correctly rounded %e reads back as v: an
// independent bound on what the shortest form may need.
size_t printfRoundTripDigits(double v) {
  char buf[64];
  for (int p = 1; p < 17; ++p) {
    std::snprintf(buf, sizeof buf, "%.*e", p - 1, v);
    if (std::strtod(buf, nullptr) == v) return static_cast<size_t>(p);
  }
  return 17;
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

  // strtod reads the whole text back to v, sign of zero included.
  char* end = nullptr;
  const double back = std::strtod(text->c_str(), &end);
  FUZZ_CHECK(end == text->c_str() + text->size());
  FUZZ_CHECK(back == v && std::signbit(back) == std::signbit(v));

  // The significant digits are those of the shortest form, no more: the plain form of a large
  // number pads them with zeros rather than showing the double's exact value.
  char sci[32];
  const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const std::string digits = significantDigits(*text);
  FUZZ_CHECK(digits == significantDigits(std::string_view(sci, r.ptr)));
  FUZZ_CHECK(digits.size() <= printfRoundTripDigits(v));

  // Plain form: no exponent, a fraction exactly when v is not whole, no zero padding at either end
  // beyond "0." before a fraction.
  const std::string_view body = std::string_view(*text).substr(std::signbit(v) ? 1 : 0);
  const std::string_view mantissa = body.substr(0, body.find('e'));
  const size_t point = mantissa.find('.');
  FUZZ_CHECK(!mantissa.empty() && mantissa.front() >= '0' && mantissa.front() <= '9');
  FUZZ_CHECK(mantissa.front() != '0' || mantissa.size() == 1 || mantissa[1] == '.');
  if (point != std::string_view::npos) FUZZ_CHECK(point + 1 < mantissa.size() && mantissa.back() != '0');
  if (!exponent) {
    FUZZ_CHECK((point != std::string_view::npos) == (v != std::trunc(v)));
  } else {
    // d[.ddd]e±x: one digit before the point, an exponent with its sign and no zero padding.
    FUZZ_CHECK(point == std::string_view::npos ? mantissa.size() == 1 : point == 1);
    const std::string_view exp = body.substr(mantissa.size() + 1);
    FUZZ_CHECK(exp.size() >= 2 && (exp[0] == '+' || exp[0] == '-') && exp[1] != '0');
  }
}

// The same sign and fraction as `bits`, with the binary exponent brought into [-20, 70].
double foldedIntoPlainRange(uint64_t bits) {
  const uint64_t exponent = 1023 - 20 + ((bits >> 52) & 0x7FF) % 91;
  double v;
  bits = (bits & 0x800F'FFFF'FFFF'FFFFull) | (exponent << 52);
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  checkQuoted(in);
  for (size_t at = 0; at + sizeof(uint64_t) <= size && at < 16 * sizeof(uint64_t); at += sizeof(uint64_t)) {
    uint64_t bits;
    std::memcpy(&bits, data + at, sizeof bits);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    checkNumber(v);
    checkNumber(foldedIntoPlainRange(bits));
  }
  return 0;
}
