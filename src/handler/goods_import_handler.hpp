#pragma once

#include "common/thread_annotations.hpp"
#include "net/http_message.hpp"
#include "repository/stock_actions.hpp"
#include "sheet/table.hpp"

namespace pricing::handler {

// The stock from a spreadsheet the seller edited: the file is the body.
class GoodsImportHandler {
 public:
  explicit GoodsImportHandler(const repository::StockActions& actions, sheet::TableLimits limits = {})
      : actions_(actions), limits_(limits) {}

  // POST "/api/goods/import?dryRun=1&skipErrors=1", body: an Excel workbook (.xlsx, told by its
  // first bytes: see sheet::readXlsx) or else a CSV file (see sheet::readCsv for the encodings and
  // the quoting); readImportSheet for the columns, planImport for how rows find their books. Sent
  // as text/csv or a spreadsheet's type. Another site's page can send a body only as one of a
  // form's types (text/plain, a URL-encoded or a multipart form) without the page's own script, so
  // those, and any type but the few a sheet is sent as, get code 400.
  //
  // The file is read whole before anything is written, and then, in one transaction (all or
  // nothing), its good rows are applied, unless it is a dry run or a row is bad and skipErrors is
  // not set. data: {"dryRun", "applied": whether the rows were written, "added", "updated",
  // "unchanged", "errors": the bad rows, "errorRows": the first kMaxListedImportErrors of them
  // ({"line", "column": a header name or null, "message"}), "unknownColumns"}. The counts say what
  // the good rows do (or would do, when nothing is written). Code 400 for a bad parameter or a file
  // that cannot be read as a sheet (its message says why), 500 when the store fails. One log line
  // says what each import did. Imports run one at a time.
  void Import(net::Request& req, net::Response& res) const;

 private:
  // Import's work once its parameters are read, under mu_.
  void importFile(net::Request& req, net::Response& res, bool dryRun, bool skipErrors) const REQUIRES(mu_);

  const repository::StockActions& actions_;
  const sheet::TableLimits limits_;
  // One import at a time: each holds its whole file as a table, and the store's one transaction
  // would make a second wait anyway.
  mutable Mutex mu_;
};

}  // namespace pricing::handler
