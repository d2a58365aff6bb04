#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pricing::net {

// What a CSV file starts with so that Excel and WPS read it as UTF-8 (without it they take the
// system's code page and the Chinese titles come out garbled).
inline constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// Appends CSV lines to the caller's text, as spreadsheets read them: fields separated by commas,
// lines ended by CRLF, a field quoted when it holds a comma, a quote, CR or LF, with its quotes
// doubled. Amounts take the JSON writer's text, so the file and the JSON answers show the same
// figures.
class CsvWriter {
 public:
  explicit CsvWriter(std::string& out) : out_(out) {}

  // Text from outside. One that starts with '=', '+', '-', '@', a tab or CR gets a leading "'", so
  // a spreadsheet shows it rather than running it as a formula; bytes that are not UTF-8 are
  // written as U+FFFD, as the JSON answers write them.
  CsvWriter& text(std::string_view value);
  // A text of digits that a spreadsheet would take for a number, dropping its leading zeros or
  // showing a 13-digit ISBN as 9.78702E+12: written after a tab, so that Excel and WPS keep it as
  // text. The tab cannot start a formula, since only digits follow it (the reason the guard of
  // text() exists), and the import takes it off again. Any other value goes as text().
  CsvWriter& digitsText(std::string_view value);
  CsvWriter& integer(int64_t value);
  // Empty when absent or without a number form (infinite, NaN).
  CsvWriter& amount(std::optional<double> value);
  // Ends the line; the next field starts another.
  CsvWriter& endLine();

 private:
  void separate();
  std::string& out_;
  bool inLine_ = false;
};

}  // namespace pricing::net
