#include "net/json_writer.hpp"

#include <charconv>
#include <cmath>

#include "common/utf8.hpp"

namespace pricing::net {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// A character that needs neither an escape nor a UTF-8 check.
inline bool isPlainAscii(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

bool appendBasicEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return true;
    case '\\': out += "\\\\"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    case '\b': out += "\\b"; return true;
    case '\f': out += "\\f"; return true;
    default:
      if (c >= 0x20) return false;
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      return true;
  }
}

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Most text is plain ASCII that goes out as it is: copy such runs in one piece.
    size_t run = i;
    while (run < s.size() && isPlainAscii(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!appendBasicEscape(out, c)) {
        switch (c) {
          case '<': out += "\\u003c"; break;
          case '>': out += "\\u003e"; break;
          case '&': out += "\\u0026"; break;
          default: out += static_cast<char>(c);
        }
      }
      ++i;
      continue;
    }
    size_t len = utf8SequenceLength(s, i);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) break JavaScript string literals.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

std::string jsonQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendJsonString(out, s);
  return out;
}

std::optional<std::string> jsonNumber(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  // The shortest scientific form carries the digits that read back to v. The fixed form of to_chars
  // is not usable for the plain form: above 2^53 it spells out the double's exact value
  // (123456789012345683968), digits nobody wrote.
  char sci[32];
  const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const std::string_view text(sci, r.ptr);
  const size_t e = text.find('e');
  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string s(text);
    // to_chars writes "1e-07"; the reply form drops the exponent's leading zero: "1e-7".
    if (e + 3 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
    return s;
  }

  // Plain form of d.ddd x 10^exp, exp in [-6, 20]: the digits, moved past the point with zeros.
  const bool negative = text.front() == '-';
  char digits[20];
  size_t n = 0;
  for (char c : text.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
    if (c != '.') digits[n++] = c;
  }
  int exp = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exp);

  std::string s;
  s.reserve(32);
  if (negative) s += '-';
  if (exp < 0) {
    s += "0.";
    s.append(static_cast<size_t>(-exp - 1), '0');
    s.append(digits, n);
  } else if (static_cast<size_t>(exp) + 1 >= n) {
    s.append(digits, n);
    s.append(static_cast<size_t>(exp) + 1 - n, '0');
  } else {
    s.append(digits, static_cast<size_t>(exp) + 1);
    s += '.';
    s.append(digits + exp + 1, n - static_cast<size_t>(exp) - 1);
  }
  return s;
}

void JsonWriter::separate() {
  if (needComma_) out_ += ',';
  needComma_ = true;
}

JsonWriter& JsonWriter::open(char bracket) {
  separate();
  out_ += bracket;
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::close(char bracket) {
  out_ += bracket;
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::beginObject() { return open('{'); }
JsonWriter& JsonWriter::endObject() { return close('}'); }
JsonWriter& JsonWriter::beginArray() { return open('['); }
JsonWriter& JsonWriter::endArray() { return close(']'); }

JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  appendJsonString(out_, name);
  out_ += ':';
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view value) {
  separate();
  appendJsonString(out_, value);
  return *this;
}

JsonWriter& JsonWriter::integer(int64_t value) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
  return *this;
}

JsonWriter& JsonWriter::number(double value) {
  separate();
  if (auto s = jsonNumber(value)) {
    out_ += *s;
  } else if (error_.empty()) {
    error_ = std::string("json: unsupported value: ") + (std::isnan(value) ? "NaN" : value > 0 ? "+Inf" : "-Inf");
  }
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  separate();
  out_ += json;
  return *this;
}

JsonWriter& JsonWriter::numberOrNull(std::optional<double> value) {
  return value && std::isfinite(*value) ? number(*value) : null();
}

}  // namespace pricing::net
