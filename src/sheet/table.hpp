#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pricing::sheet {

// A spreadsheet as the import reads it, whatever file it came from (CSV in any of the encodings
// sellers' programs write, or an .xlsx): texts in UTF-8, one row per non-empty line of the file.
struct Row {
  int64_t line = 0;                // the row's number in the file as the seller's program shows it (1-based)
  std::vector<std::string> cells;  // left to right; a missing cell is an empty text
};

struct Table {
  std::vector<Row> rows;  // the header row first
};

}  // namespace pricing::sheet
