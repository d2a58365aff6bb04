#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pricing::net {

// Writes JSON by the reply rules: no blanks, "<" ">" "&" and U+2028/U+2029 escaped, invalid UTF-8
// as \ufffd, integers in decimal, doubles in the shortest form that reads back (exponent form only
// below 1e-6 or from 1e21). Members are written in the order the caller adds them.
//
// A double that is not finite has no JSON form: the writer then records the failure (failed())
// and the caller must not send the text.
class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view name);
  JsonWriter& string(std::string_view value);
  JsonWriter& integer(int64_t value);
  JsonWriter& number(double value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  // The number when there is one with a JSON form, else null (an amount never set, or infinite).
  JsonWriter& numberOrNull(std::optional<double> value);
  // Appends already-written JSON as one value.
  JsonWriter& raw(std::string_view json);
  // Room for n bytes of text in all, so that a large answer is not copied each time it outgrows
  // its buffer.
  void reserve(size_t n) { out_.reserve(n); }

  // Name of the first non-finite number met, as "json: unsupported value: +Inf"; empty when none.
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  JsonWriter& open(char bracket);
  JsonWriter& close(char bracket);
  std::string out_;
  std::string error_;
  bool needComma_ = false;
};

// A JSON string literal (with quotes) by the rules above.
std::string jsonQuote(std::string_view s);
void appendJsonString(std::string& out, std::string_view s);
// Escapes the quotation mark, the reverse solidus and control characters (what every JSON string
// needs) and appends the result; false, with nothing appended, for any other byte.
bool appendBasicEscape(std::string& out, unsigned char c);
// The number form of the rules, or nullopt for NaN and infinities.
std::optional<std::string> jsonNumber(double v);

}  // namespace pricing::net
