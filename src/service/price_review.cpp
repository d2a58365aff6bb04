#include "service/price_review.hpp"

#include "common/text.hpp"
#include "net/logger.hpp"

namespace pricing::service {

namespace {

// The book as the cycle reads it.
model::GoodsPricing asPicked(const model::StoredGoods& g) {
  model::GoodsPricing b;
  b.ID = g.id;
  b.ISBN = g.isbn;
  b.BookName = g.bookName;
  b.Author = g.author;
  b.Publishing = g.publishing;
  b.OutID = g.outId;
  b.Quality = g.quality;
  b.QueryIndex = g.queryIndex;
  b.UserID = g.userId;
  b.Price = g.price.value_or(0);
  b.ShippingFee = g.shippingFee.value_or(0);
  b.FailCount = g.failCount;
  b.PlaceholderDownPrice = g.placeholderDownPrice.value_or(0);
  b.MinShippingFee = g.minShippingFee.value_or(0);
  b.MinPrice = g.minPrice.value_or(0);
  b.FinalPrice = g.finalPrice.value_or(0);
  return b;
}

// Stores the decision for the book and hands a new price to the delivery, noting what the
// delivery did in the record that proposed the held price (when there is one).
void storeAndDeliver(PricingParts& parts, const model::GoodsPricing& row, const Decision& d, const std::string& task,
                     std::optional<int64_t> recordId) {
  model::PricingAttempt scratch;  // what the store step notes; the proposing record keeps its own
  if (storeDecision(parts, row, d, task, scratch) != Stored::priced) return;
  const CallbackValues values{.productID = row.OutID,
                              .userID = row.UserID,
                              .salePrice = toHundredths(d.finalPrice),
                              .cost = toHundredths(row.MinShippingFee)};
  parts.delivery.deliver(row.ID, values, [&](const CallbackReport& report) -> std::optional<int64_t> {
    const auto* records = parts.records.repository();
    if (!recordId || !records) return std::nullopt;
    std::optional<int64_t> status;
    if (report.status) status = *report.status;
    (void)records->noteCallback(*recordId, report.callback, status, report.error.value_or(""));
    return recordId;
  });
}

void noteReview(const PricingParts& parts, std::optional<int64_t> recordId, const char* review,
                const std::string& task) {
  const auto* records = parts.records.repository();
  if (!recordId || !records) return;
  if (auto st = records->noteReview(*recordId, review); !st) net::logLine(task + "]" + net::logSafe(st.error().message()));
}

}  // namespace

pricing::Result<PriceReview::Result> PriceReview::approve(int64_t goodsId) const {
  auto held = review_.take(goodsId);
  if (!held) return std::unexpected(held.error());
  if (!*held) return Result::notFound;
  auto row = parts_.goods.findById(goodsId);
  if (!row) return std::unexpected(row.error());
  if (!*row) return Result::notFound;
  const std::string task = "审核[" + std::to_string(goodsId);
  net::logLine(task + "]已通过: final_price=" + formatFixed2((*held)->finalPrice));
  noteReview(parts_, (*held)->attemptId, "approved", task);
  Decision d;
  d.price = (*held)->price;
  d.shippingFee = (*held)->shippingFee;
  d.finalPrice = (*held)->finalPrice;
  storeAndDeliver(parts_, asPicked(**row), d, task, (*held)->attemptId);
  return Result::applied;
}

pricing::Result<PriceReview::Result> PriceReview::reject(int64_t goodsId) const {
  auto held = review_.take(goodsId);
  if (!held) return std::unexpected(held.error());
  if (!*held) return Result::notFound;
  auto row = parts_.goods.findById(goodsId);
  if (!row) return std::unexpected(row.error());
  if (!*row) return Result::notFound;
  const std::string task = "审核[" + std::to_string(goodsId);
  net::logLine(task + "]已拒绝: final_price=" + formatFixed2((*held)->finalPrice));
  noteReview(parts_, (*held)->attemptId, "rejected", task);
  const model::GoodsPricing book = asPicked(**row);
  // As if the search had found nothing: the same decision the cycle makes then.
  auto settings = parts_.settings.GetLorvoConfig();
  if (!settings) return pricing::fail("获取config数据库数据失败", settings.error());
  const double newPrice = *settings && !isUsablePrice(book.FinalPrice) ? (*settings)->NewPrice : 0;
  const Decision d = decide(book, newPrice, {.error = "价格未通过审核", .failure = nullptr});
  storeAndDeliver(parts_, book, d, task, (*held)->attemptId);
  return Result::applied;
}

}  // namespace pricing::service
