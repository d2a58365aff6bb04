#pragma once

#include <cstdint>
#include <string>

#include "model/book.hpp"
#include "net/http_message.hpp"
#include "repository/goods_repository.hpp"

namespace pricing::handler {

// Rows the export reads per statement: each read is short, so the pricing cycle and registrations
// go on between them.
inline constexpr int64_t kExportPageRows = 500;

// The stock as a CSV file, for a spreadsheet. Holds no state of its own.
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
  void goodsExport(const net::Request& req, net::Response& res) const;

 private:
  const repository::GoodsRepository& goods_;
  const int64_t pageRows_;
};

// The export's header line: the columns' names, then "status".
void appendGoodsCsvHeader(std::string& out);
// A row's line: its columns in the header's order, amounts as the JSON answers write them (empty
// when NULL), then its status.
void appendGoodsCsvLine(std::string& out, const model::Book& g);

}  // namespace pricing::handler
