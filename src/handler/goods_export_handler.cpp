/*
 * Exports the filtered stock as a CSV file or an Excel workbook. Both routes read the filter and
 * language from the query and walk the books with ExportPages, which remembers the last id it
 * handed out. The CSV goes out as it is read: the first page becomes the body and res.more fetches
 * the later ones. The workbook is written completely into an ExportFolder first and then sent in
 * pieces, with res.more holding the folder so it lasts until sending ends. The column order is
 * shared by the header, the CSV line, the workbook row and kXlsxLayout, so a new column must be
 * added to all of them in the same place.
 */
#include "handler/goods_export_handler.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "handler/goods_read_handler.hpp"
#include "handler/reply.hpp"
#include "net/csv_writer.hpp"
#include "net/form.hpp"
#include "sheet/xlsx_writer.hpp"

namespace pricing::handler {

namespace {

// Reads the stock a page at a time, newest first, by keyset (ids below the last one given), so a
// row registered meanwhile is neither read twice nor shifts the pages.
class ExportPages {
 public:
  ExportPages(const repository::GoodsRepository& goods, repository::StockFilter filter, int64_t pageRows)
      : goods_(&goods), filter_(std::move(filter)), pageRows_(pageRows) {}

  // Hands the next page's books to `take`; true when another page may follow.
  template <class Take>
  Result<bool> next(Take&& take) {
    auto rows = goods_->listStock(filter_, pageRows_, after_);
    if (!rows) return std::unexpected(rows.error());
    for (const auto& g : *rows)
      if (auto st = take(g); !st) return std::unexpected(st.error());
    // An empty page has no last row, so this must come before back().
    if (rows->empty()) return false;
    after_ = rows->back().id;
    // A short page is the last one. With pages of 1000, 2500 books give 1000, 1000 and 500, then
    // stop; exactly 2000 need a third, empty read to find the end.
    return static_cast<int64_t>(rows->size()) == pageRows_;
  }

 private:
  const repository::GoodsRepository* goods_;
  repository::StockFilter filter_;
  int64_t pageRows_;
  // The id of the last book handed out, which bounds the next page; empty until the first page is
  // read.
  std::optional<int64_t> after_;
};

// How each of the export's columns (stockColumns, in the same order) goes into a workbook.
struct XlsxLayout {
  sheet::XlsxKind kind;
  double minWidth;
};
constexpr XlsxLayout kXlsxLayout[] = {
    {sheet::XlsxKind::whole, 7},   {sheet::XlsxKind::text, 16},   {sheet::XlsxKind::text, 32},
    {sheet::XlsxKind::text, 14},   {sheet::XlsxKind::text, 16},   {sheet::XlsxKind::text, 12},
    {sheet::XlsxKind::text, 8},    {sheet::XlsxKind::whole, 8},   {sheet::XlsxKind::text, 10},
    {sheet::XlsxKind::amount, 10}, {sheet::XlsxKind::amount, 10}, {sheet::XlsxKind::amount, 10},
    {sheet::XlsxKind::amount, 10}, {sheet::XlsxKind::amount, 10}, {sheet::XlsxKind::amount, 10},
    {sheet::XlsxKind::whole, 8},   {sheet::XlsxKind::date, 20},   {sheet::XlsxKind::date, 20},
    {sheet::XlsxKind::text, 10},
};
// Catches a row added to or lost from the table, but not two rows swapped, nor a change in
// stockColumns.
static_assert(std::size(kXlsxLayout) == 19);

std::vector<sheet::XlsxColumn> xlsxColumns(SheetLanguage language) {
  std::vector<sheet::XlsxColumn> columns;
  const auto stock = stockColumns();
  // The table is indexed by the position in stockColumns, so that list must not be longer than
  // kXlsxLayout.
  for (size_t c = 0; c < stock.size(); ++c)
    columns.push_back({.key = std::string(stock[c].key), .title = std::string(stock[c].title(language)),
                       .kind = kXlsxLayout[c].kind, .minWidth = kXlsxLayout[c].minWidth});
  return columns;
}

// Turns infinity and NaN into no value, since a workbook cell cannot hold them as numbers.
std::optional<double> finite(std::optional<double> v) {
  if (v && !std::isfinite(*v)) return std::nullopt;
  return v;
}

// Builds one row in the order of kXlsxLayout: queryIndex, for example, is the eighth cell and
// meets the eighth entry, a whole number. Text cells only view their strings, so the row must be
// written while the book is still alive.
std::vector<sheet::XlsxCell> xlsxRow(const model::Book& g, SheetLanguage language) {
  auto number = [](std::optional<double> v) { return sheet::XlsxCell{.text = {}, .number = finite(v)}; };
  auto text = [](std::string_view t) { return sheet::XlsxCell{.text = t, .number = std::nullopt}; };
  return {number(static_cast<double>(g.id)), text(g.isbn), text(g.bookName), text(g.author), text(g.publishing),
          text(g.outId), text(g.quality), number(static_cast<double>(g.queryIndex)), text(g.userId),
          number(g.price), number(g.shippingFee), number(g.placeholderDownPrice), number(g.minShippingFee),
          number(g.minPrice), number(g.finalPrice), number(static_cast<double>(g.failCount)), text(g.createdAt),
          text(g.updatedAt), text(statusWords(g.status(), language))};
}

// A folder of its own for one export's workbook (and libxlsxwriter's temporary files), removed
// with everything in it when the last owner lets go: once the file is sent, or the client left.
class ExportFolder {
 public:
  static Result<std::shared_ptr<ExportFolder>> create() {
    std::error_code ec;
    const auto base = std::filesystem::temp_directory_path(ec);
    if (ec) return fail("export: temporary folder: " + ec.message());
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
      const auto path = base / ("goods-pricing-export-" + std::to_string(random()) + std::to_string(random()));
      // create_directory returns false without an error when the name is already taken, which
      // leads to another attempt with new random numbers; a real error ends the loop at the next
      // line. The constructor is private, so make_shared could not be used.
      if (std::filesystem::create_directory(path, ec)) return std::shared_ptr<ExportFolder>(new ExportFolder(path));
      if (ec) return fail("export: " + path.string() + ": " + ec.message());
    }
    return fail("export: no free temporary folder name");
  }
  ~ExportFolder() {
    // The stream is closed before the folder is removed, because Windows does not delete a file
    // that is still open.
    file.close();
    std::error_code ec;
    // The error code form does not throw on a file system error, which matters in a destructor.
    std::filesystem::remove_all(path_, ec);
  }
  ExportFolder(const ExportFolder&) = delete;
  ExportFolder& operator=(const ExportFolder&) = delete;

  std::filesystem::path workbook() const { return path_ / "goods.xlsx"; }
  // libxlsxwriter opens the workbook by a UTF-8 name (wide on Windows) but its temporary files by
  // the system's narrow one, as the two are given here: a user folder named in Chinese works on
  // either system.
  std::string workbookUtf8() const {
    const std::u8string s = workbook().u8string();
    return std::string(s.begin(), s.end());
  }
  std::string tempDir() const { return path_.string(); }
  std::ifstream file;  // the workbook, as it is sent

 private:
  explicit ExportFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// The piece of the workbook sent at a time.
constexpr size_t kXlsxPieceBytes = 256 * 1024;

// Reads the next piece and tells whether another call is needed. A workbook of 600 KiB gives 256,
// 256 and 88 KiB, and the last read meets the end. One of exactly 512 KiB gives two full pieces
// and then an empty one, as a read that is just filled does not yet see the end.
Result<bool> readPiece(ExportFolder& folder, std::string& piece) {
  piece.resize(kXlsxPieceBytes);
  folder.file.read(piece.data(), static_cast<std::streamsize>(piece.size()));
  // The last read is usually short, so the piece is cut to the bytes that really arrived.
  piece.resize(static_cast<size_t>(folder.file.gcount()));
  if (folder.file.bad()) return fail("export: reading the workbook failed");
  return !folder.file.eof();
}

}  // namespace

// Without a language the header is the fixed list of column keys; with one, it is the translated
// titles.
void appendGoodsCsvHeader(std::string& out, std::optional<SheetLanguage> language) {
  if (!language) {
    out +=
        "id,isbn,book_name,author,publishing,out_id,quality,query_index,user_id,price,shipping_fee,"
        "placeholder_down_price,min_shipping_fee,min_price,final_price,fail_count,created_at,updated_at,status\r\n";
    return;
  }
  net::CsvWriter w(out);
  for (const StockColumn& c : stockColumns()) w.text(c.title(*language));
  w.endLine();
}

void appendGoodsCsvLine(std::string& out, const model::Book& g, std::optional<SheetLanguage> language) {
  net::CsvWriter w(out);
  // With a language, isbn, outId and userId are written through digitsText instead of as plain
  // text. Returning the writer lets the calls below chain.
  auto numberLike = [&](const std::string& v) -> net::CsvWriter& { return language ? w.digitsText(v) : w.text(v); };
  w.integer(g.id);
  numberLike(g.isbn).text(g.bookName).text(g.author).text(g.publishing);
  numberLike(g.outId).text(g.quality).integer(g.queryIndex);
  numberLike(g.userId);
  w.amount(g.price).amount(g.shippingFee).amount(g.placeholderDownPrice).amount(g.minShippingFee).amount(g.minPrice);
  w.amount(g.finalPrice).integer(g.failCount).text(g.createdAt).text(g.updatedAt);
  w.text(language ? statusWords(g.status(), *language) : std::string_view(g.status())).endLine();
}

void GoodsExportHandler::goodsExport(const net::Request& req, net::Response& res) const {
  const net::FormValues query = net::parseQuery(req.rawQuery).values;
  auto filter = stockFilterParameters(query);
  if (!filter) return JsonReply(400).message(filter.error().message()).writeTo(res);
  auto language = languageParameter(query);
  if (!language) return JsonReply(400).message(language.error().message()).writeTo(res);
  ExportPages pages(goods_, std::move(*filter), pageRows_);
  // The byte order mark lets spreadsheet programs recognise the text as UTF-8; it belongs to the
  // first piece only.
  std::string first(net::kUtf8ByteOrderMark);
  appendGoodsCsvHeader(first, *language);
  // Makes the row callback for a given output string. The string is held by reference, for one
  // call of next, but the language is copied because res.more runs after this method has returned.
  auto lines = [lang = *language](std::string& out) {
    return [&out, lang](const model::Book& g) -> Status {
      appendGoodsCsvLine(out, g, lang);
      return {};
    };
  };
  // The first page is read before the reply is begun, so a store failure here can still be
  // answered with 500. A failure on a later page can only be passed on through res.more.
  auto more = pages.next(lines(first));
  if (!more) return JsonReply(500).message(more.error().message()).writeTo(res);
  res.status = 200;
  res.headers.set("Content-Type", "text/csv; charset=utf-8");
  res.headers.set("Content-Disposition", "attachment; filename=\"goods.csv\"");
  res.body = std::move(first);
  // A stock that fits one page goes out whole, with its length.
  if (*more)
    res.more = [pages = std::move(pages), lines](std::string& piece) mutable { return pages.next(lines(piece)); };
}

void GoodsExportHandler::goodsExportXlsx(const net::Request& req, net::Response& res) const {
  const net::FormValues query = net::parseQuery(req.rawQuery).values;
  auto filter = stockFilterParameters(query);
  if (!filter) return JsonReply(400).message(filter.error().message()).writeTo(res);
  auto language = languageParameter(query);
  if (!language) return JsonReply(400).message(language.error().message()).writeTo(res);
  // Without a language the workbook uses Chinese titles, where the CSV would use the bare keys.
  const SheetLanguage lang = language->value_or(SheetLanguage::zh);

  auto folder = ExportFolder::create();
  if (!folder) return JsonReply(500).message(folder.error().message()).writeTo(res);
  // The workbook is declared after the folder, so on an early return it is destroyed first and the
  // folder is removed after it.
  auto workbook = sheet::XlsxWriter::create((*folder)->workbookUtf8(), (*folder)->tempDir(), lang == SheetLanguage::zh ? "图书" : "Books",
                                            xlsxColumns(lang));
  if (!workbook) return JsonReply(500).message(workbook.error().message()).writeTo(res);
  ExportPages pages(goods_, std::move(*filter), pageRows_);
  auto row = [&](const model::Book& g) { return workbook->addRow(xlsxRow(g, lang)); };
  // Every row is written before anything is sent, so a failure on any page still becomes a plain
  // 500.
  while (true) {
    auto more = pages.next(row);
    if (!more) return JsonReply(500).message(more.error().message()).writeTo(res);
    if (!*more) break;
  }
  // The workbook must be closed before it is opened for reading, since the file is complete only
  // then.
  if (auto st = workbook->close(); !st) return JsonReply(500).message(st.error().message()).writeTo(res);

  (*folder)->file.open((*folder)->workbook(), std::ios::binary);
  if (!(*folder)->file) return JsonReply(500).message("export: cannot open " + (*folder)->workbookUtf8()).writeTo(res);
  std::string first;
  auto more = readPiece(**folder, first);
  if (!more) return JsonReply(500).message(more.error().message()).writeTo(res);
  res.status = 200;
  res.headers.set("Content-Type", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  res.headers.set("Content-Disposition", "attachment; filename=\"goods.xlsx\"");
  res.body = std::move(first);
  // When one piece was enough, nothing keeps the folder and it is removed on return; otherwise the
  // callback takes it over and it goes away with the callback.
  if (*more)
    res.more = [folder = std::move(*folder)](std::string& piece) { return readPiece(*folder, piece); };
}

}  // namespace pricing::handler
