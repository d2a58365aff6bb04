#include "service/price_review.hpp"

#include <optional>
#include <string>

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

// A held price taken out for the seller's answer, with its book as the cycle reads it.
struct Taken {
  repository::HeldPrice held;
  model::GoodsPricing book;
  std::string task;
};

// Takes the book's held price out, logs the answer and notes it in the record that proposed the
// price; nullopt when there is none (answered meanwhile, or the book is gone).
pricing::Result<std::optional<Taken>> takeHeld(const PricingParts& parts, const repository::ReviewRepository& review,
                                               int64_t goodsId, const char* answered, const char* noted) {
  auto held = review.take(goodsId);
  if (!held) return std::unexpected(held.error());
  if (!*held) return std::optional<Taken>{};
  auto row = parts.goods.findById(goodsId);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Taken>{};
  Taken t{.held = std::move(**held), .book = asPicked(**row), .task = "审核[" + std::to_string(goodsId)};
  net::logLine(t.task + "]" + answered + ": final_price=" + formatFixed2(t.held.finalPrice));
  noteReview(parts, t.held.attemptId, noted, t.task);
  return std::optional<Taken>(std::move(t));
}

}  // namespace

pricing::Result<PriceReview::Result> PriceReview::approve(int64_t goodsId) const {
  auto taken = takeHeld(parts_, review_, goodsId, "已通过", "approved");
  if (!taken) return std::unexpected(taken.error());
  if (!*taken) return Result::notFound;
  const Taken& t = **taken;
  Decision d;
  d.price = t.held.price;
  d.shippingFee = t.held.shippingFee;
  d.finalPrice = t.held.finalPrice;
  storeAndDeliver(parts_, t.book, d, t.task, t.held.attemptId);
  return Result::applied;
}

pricing::Result<PriceReview::Result> PriceReview::reject(int64_t goodsId) const {
  auto taken = takeHeld(parts_, review_, goodsId, "已拒绝", "rejected");
  if (!taken) return std::unexpected(taken.error());
  if (!*taken) return Result::notFound;
  const Taken& t = **taken;
  // As if the search had found nothing: the same decision the cycle makes then.
  auto settings = parts_.settings.GetLorvoConfig();
  if (!settings) return pricing::fail("获取config数据库数据失败", settings.error());
  const double newPrice = *settings && !isUsablePrice(t.book.FinalPrice) ? (*settings)->NewPrice : 0;
  const Decision d = decide(t.book, newPrice, {.error = "价格未通过审核", .failure = nullptr});
  storeAndDeliver(parts_, t.book, d, t.task, t.held.attemptId);
  return Result::applied;
}

}  // namespace pricing::service
