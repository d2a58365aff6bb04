#include "handler/goods_export_handler.hpp"

#include <optional>

#include "handler/goods_read_handler.hpp"
#include "handler/reply.hpp"
#include "net/csv_writer.hpp"
#include "net/form.hpp"

namespace pricing::handler {

namespace {

// Reads the stock a page at a time, newest first, by keyset (ids below the last one given), so a
// row registered meanwhile is neither read twice nor shifts the pages.
class ExportPages {
 public:
  ExportPages(const repository::GoodsRepository& goods, repository::StockFilter filter, int64_t pageRows)
      : goods_(&goods), filter_(std::move(filter)), pageRows_(pageRows) {}

  // Appends the next page's lines; true when another page may follow.
  Result<bool> next(std::string& out) {
    auto rows = goods_->listStock(filter_, pageRows_, after_);
    if (!rows) return std::unexpected(rows.error());
    for (const auto& g : *rows) appendGoodsCsvLine(out, g);
    if (rows->empty()) return false;
    after_ = rows->back().id;
    return static_cast<int64_t>(rows->size()) == pageRows_;
  }

 private:
  const repository::GoodsRepository* goods_;
  repository::StockFilter filter_;
  int64_t pageRows_;
  std::optional<int64_t> after_;
};

}  // namespace

void appendGoodsCsvHeader(std::string& out) {
  out +=
      "id,isbn,book_name,author,publishing,out_id,quality,query_index,user_id,price,shipping_fee,"
      "placeholder_down_price,min_shipping_fee,min_price,final_price,fail_count,created_at,updated_at,status\r\n";
}

void appendGoodsCsvLine(std::string& out, const model::Book& g) {
  net::CsvWriter w(out);
  w.integer(g.id).text(g.isbn).text(g.bookName).text(g.author).text(g.publishing).text(g.outId).text(g.quality);
  w.integer(g.queryIndex).text(g.userId);
  w.amount(g.price).amount(g.shippingFee).amount(g.placeholderDownPrice).amount(g.minShippingFee).amount(g.minPrice);
  w.amount(g.finalPrice).integer(g.failCount).text(g.createdAt).text(g.updatedAt).text(g.status()).endLine();
}

void GoodsExportHandler::goodsExport(const net::Request& req, net::Response& res) const {
  auto filter = stockFilterParameters(net::parseQuery(req.rawQuery).values);
  if (!filter) return JsonReply(400).message(filter.error().message()).writeTo(res);
  ExportPages pages(goods_, std::move(*filter), pageRows_);
  std::string first(net::kUtf8ByteOrderMark);
  appendGoodsCsvHeader(first);
  auto more = pages.next(first);
  if (!more) return JsonReply(500).message(more.error().message()).writeTo(res);
  res.status = 200;
  res.headers.set("Content-Type", "text/csv; charset=utf-8");
  res.headers.set("Content-Disposition", "attachment; filename=\"goods.csv\"");
  res.body = std::move(first);
  // A stock that fits one page goes out whole, with its length.
  if (*more) res.more = [pages = std::move(pages)](std::string& piece) mutable { return pages.next(piece); };
}

}  // namespace pricing::handler
