#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "handler/stock_columns.hpp"
#include "model/book.hpp"
#include "net/http_message.hpp"
#include "repository/goods_repository.hpp"

namespace pricing::handler {

// Rows the export reads per statement: each read is short, so the pricing cycle and registrations
// go on between them.
inline constexpr int64_t kExportPageRows = 500;

// The stock as a CSV file or an Excel workbook, for a spreadsheet. Holds no state of its own.
class GoodsExportHandler {
 public:
  explicit GoodsExportHandler(const repository::GoodsRepository& goods, int64_t pageRows = kExportPageRows)
      : goods_(goods), pageRows_(pageRows) {}

  // GET /api/goods/export.csv?status=waiting|priced|failing|all&q=TEXT: every row the filter takes
  // (the list's filter, checked as the list checks it), newest first. text/csv, an attachment named
  // goods.csv: the UTF-8 byte order mark, the header line, one line per row. The first page is
  // read here, so a failing database still gets an envelope (code 500); the rest is read a page
  // at a time while the answer is sent, never whole in memory. A bad parameter gets code 400
  // naming it. A database failure after the first page cuts the file short.
  //
  // lang=zh|en makes the file for a spreadsheet program: the header in the console's titles of that
  // language (stockColumns), the status in its words, and an isbn, out_id or user_id of digits
  // behind a tab (net::CsvWriter::digitsText) so that they stay text. Without lang the file is as
  // it always was.
  void goodsExport(const net::Request& req, net::Response& res) const;

  // GET /api/goods/export.xlsx?status=&q=&lang=zh|en: the same rows as an Excel workbook
  // (sheet::XlsxWriter): a hidden first row of the columns' keys, the titles in the language (zh
  // when absent) frozen below it with an autofilter; isbn, out_id and user_id text cells, amounts
  // number cells with two decimals, the dates date cells, the status in words. The workbook is
  // written whole to a temporary folder first (constant memory: a row at a time), so a database
  // failure at any page still gets an envelope (code 500); the file is then sent a piece at a time
  // and removed once sent or abandoned. A bad parameter gets code 400 naming it.
  void goodsExportXlsx(const net::Request& req, net::Response& res) const;

 private:
  const repository::GoodsRepository& goods_;
  const int64_t pageRows_;
};

// The export's header line: the columns' keys, then "status"; with a language, their titles.
void appendGoodsCsvHeader(std::string& out, std::optional<SheetLanguage> language = std::nullopt);
// A row's line: its columns in the header's order, amounts as the JSON answers write them (empty
// when NULL), then its status; with a language, the status in its words and digits guarded.
void appendGoodsCsvLine(std::string& out, const model::Book& g, std::optional<SheetLanguage> language = std::nullopt);

}  // namespace pricing::handler
