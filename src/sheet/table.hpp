#pragma once

#include <cstddef>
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

// How much of a file the readers take. A table costs far more memory than the bytes it came from
// (an empty cell is one comma in the file, a string in the table): a file past either limit is
// refused whole before it can take the machine's memory.
struct TableLimits {
  size_t rows = 200000;    // rows after the header
  size_t cells = 4000000;  // in every row, the header's too; the empty cells at a row's end are not kept
};

}  // namespace pricing::sheet
