/*
 * Builds CSV lines in the caller's string through chained calls. Each field starts with
 * separate(), called directly or through text(), and endLine() clears the flag it keeps.
 */
#include "net/csv_writer.hpp"

#include <charconv>

#include "common/formula_guard.hpp"
#include "common/utf8.hpp"
#include "net/json_writer.hpp"

namespace pricing::net {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

void CsvWriter::separate() {
  // An empty field still counts: integer(1), amount(nullopt), integer(2) gives "1,,2".
  if (inLine_) out_ += ',';
  inLine_ = true;
}

CsvWriter& CsvWriter::text(std::string_view value) {
  separate();
  const bool quoted = value.find_first_of(",\"\r\n") != std::string_view::npos;
  if (quoted) out_ += '"';
  if (startsFormula(value)) out_ += kFormulaGuard;
  size_t i = 0;
  while (i < value.size()) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      if (c == '"') out_ += '"';
      out_ += static_cast<char>(c);
      ++i;
      continue;
    }
    const size_t len = utf8SequenceLength(value, i);
    // Zero marks a bad sequence; only one byte is replaced before decoding resumes at the next.
    if (len == 0) {
      out_ += kReplacement;
      ++i;
    } else {
      out_.append(value.substr(i, len));
      i += len;
    }
  }
  if (quoted) out_ += '"';
  return *this;
}

CsvWriter& CsvWriter::digitsText(std::string_view value) {
  const bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos;
  // Returns before separate(), because text() calls it itself and a second call would add an extra
  // comma.
  if (!digits) return text(value);
  separate();
  out_ += '\t';
  out_.append(value);
  return *this;
}

CsvWriter& CsvWriter::integer(int64_t value) {
  separate();
  // The longest int64_t, "-9223372036854775808", takes 20 characters, so to_chars cannot run out
  // of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
  return *this;
}

CsvWriter& CsvWriter::amount(std::optional<double> value) {
  separate();
  if (value) {
    if (auto s = jsonNumber(*value)) out_ += *s;
  }
  return *this;
}

CsvWriter& CsvWriter::endLine() {
  out_ += "\r\n";
  inLine_ = false;
  return *this;
}

}  // namespace pricing::net
