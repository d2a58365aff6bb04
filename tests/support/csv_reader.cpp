/*
 * Walks the text once with a single index, one field per turn of the outer loop: a comma continues
 * the row, CRLF completes it, anything else rejects the whole text. Empty text gives no rows,
 * while a lone CRLF gives one row with one empty field.
 */
#include "support/csv_reader.hpp"

namespace pricing::testing {

std::optional<CsvRows> parseCsv(std::string_view text) {
  CsvRows rows;
  std::vector<std::string> row;
  size_t i = 0;
  while (i < text.size()) {
    std::string field;
    if (text[i] == '"') {
      ++i;
      for (;;) {
        if (i >= text.size()) return std::nullopt;  // the quote is never closed
        if (text[i] == '"') {
          // A doubled quote stands for one and the field goes on: "a""b" reads as a"b.
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += text[i++];
      }
    } else {
      while (i < text.size() && text[i] != ',' && text[i] != '\r') {
        if (text[i] == '"' || text[i] == '\n') return std::nullopt;
        field += text[i++];
      }
    }
    row.push_back(std::move(field));
    if (i < text.size() && text[i] == ',') {
      ++i;
      continue;
    }
    if (text.substr(i, 2) != "\r\n") return std::nullopt;
    i += 2;
    rows.push_back(std::move(row));
    row.clear();
  }
  if (!row.empty()) return std::nullopt;  // a comma at the very end
  return rows;
}

}  // namespace pricing::testing
