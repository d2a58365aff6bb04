#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "repository/stock_actions.hpp"
#include "sheet/table.hpp"

namespace pricing::handler {

// What an import makes of a sheet, whatever file format the sheet came in: the rows read by the
// header's column names, then each row matched to a stored book or taken as a new one. No I/O:
// the stock it is matched against is handed in (see repository::StockActions::importSheet).

// The most bad rows an import's answer lists; all of them are counted.
inline constexpr size_t kMaxListedImportErrors = 1000;
// The most header names nobody knows that it lists, each cut at 64 bytes.
inline constexpr size_t kMaxListedUnknownColumns = 100;

// A row the import does not take, and why, in the seller's words.
struct ImportError {
  int64_t line = 0;
  // The column of the cell at fault as the sheet's header names it (a key for the errors that
  // planImport finds); nullopt for the row as a whole.
  std::optional<std::string> column;
  std::string message;
};

// A data row as its cells read. An empty cell gives nothing: the book keeps that column (a new
// book gets the registration's default).
struct ImportRow {
  int64_t line = 0;
  std::optional<int64_t> id;
  repository::GoodsChanges values;
  std::optional<ImportError> error;  // the first cell that did not read; such a row is not taken
};

struct ImportSheet {
  std::vector<ImportRow> rows;
  // Header names the service does not know, as written (see kMaxListedUnknownColumns), each once.
  std::vector<std::string> unknownColumns;
};

// Reads the sheet: its first row is the header, whose cells name the columns by their keys (the CSV
// export's names: id, isbn, book_name, author, publishing, out_id, quality, query_index, user_id,
// placeholder_down_price, min_shipping_fee, min_price) or by their Chinese or English titles (see
// stockColumns; blanks around them and ASCII case aside). The export's other columns (price,
// shipping_fee, final_price, fail_count, created_at, updated_at, status, by key or title) are
// passed over, so that an exported file comes back as it went; any other name is listed in
// unknownColumns and its cells passed over too. A cell right of the header is passed over. A
// second row that names the same columns again (the export's sheets: keys, then titles) is a
// header too.
// An isbn, out_id or user_id of a tab and digits (the export's guard against spreadsheets taking
// them for numbers) reads as the digits.
// Cells: id a whole number from 1 up; query_index a whole number; the three amounts numbers as a
// spreadsheet writes them (sheet::cellNumber); texts as they are, the title at most kMaxTitleBytes
// bytes and the others kMaxTextBytes; an isbn, out_id or user_id that a spreadsheet turned into a
// number in scientific form ("9.78702E+12") is refused, since its digits are lost.
// The table is taken apart as its rows are read.
// Errors, which refuse the whole file: "文件是空的", "列“min_price”出现了两次", "第一行没有可导入的列…".
Result<ImportSheet> readImportSheet(sheet::Table table);

// The books the rows name, for the lookup: the ids given, and the out_ids of the rows without one.
struct ImportKeys {
  std::vector<int64_t> ids;
  std::vector<std::string> outIds;
};
ImportKeys importKeys(const ImportSheet& sheet);

struct ImportPlan {
  repository::ImportWrites writes;  // each update sets only the columns whose value changes
  int64_t added = 0;
  int64_t updated = 0;
  int64_t unchanged = 0;
  std::vector<ImportError> errors;  // every row not taken, in the file's order
};

// Decides each row, in the file's order: a row with an id updates that book (an id without a book
// is an error); else a row whose out_id belongs to exactly one book updates that one (an out_id of
// several books is an error); else it is a new book, which needs an isbn or a title. A row whose
// values the book has already is unchanged. Two rows that update the same book, or add books with
// the same out_id, are an error on the later one.
ImportPlan planImport(const ImportSheet& sheet, const repository::ImportLookup& stock);

}  // namespace pricing::handler
