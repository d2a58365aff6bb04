#include "service/price_review.hpp"

#include <optional>
#include <string>

#include "common/text.hpp"
#include "net/logger.hpp"

namespace pricing::service {

namespace {

// Stores the decision for the book and hands a new price to the delivery, noting what the
// delivery did in the record that proposed the held price (when there is one). The error of a
// store that failed.
Status storeAndDeliver(PricingParts& parts, const model::Book& row, const Decision& d, const std::string& task,
                       std::optional<int64_t> recordId) {
  model::PricingAttempt scratch;  // what the store step notes; the proposing record keeps its own
  const Stored stored = storeDecision(parts, row, d, task, scratch);
  if (stored == Stored::storeFailed) return pricing::fail(scratch.error.value_or("保存价格失败"));
  if (stored != Stored::priced) return {};
  const CallbackValues values{.productID = row.outId,
                              .userID = row.userId,
                              .salePrice = toHundredths(d.finalPrice),
                              .cost = toHundredths(row.leastShipping())};
  parts.delivery.deliver(row.id, values, [&](const CallbackReport& report) -> std::optional<int64_t> {
    const auto* records = parts.records.repository();
    if (!recordId || !records) return std::nullopt;
    std::optional<int64_t> status;
    if (report.status) status = *report.status;
    (void)records->noteCallback(*recordId, report.callback, status, report.error.value_or(""));
    return recordId;
  });
  return {};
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
  model::Book book;
  std::string task;
};

// Claims the book's held price and logs the answer; nullopt when there is none (answered
// meanwhile, or the book is gone).
pricing::Result<std::optional<Taken>> takeHeld(const PricingParts& parts, const repository::ReviewRepository& review,
                                               int64_t goodsId, const char* answered) {
  auto held = review.take(goodsId);
  if (!held) return std::unexpected(held.error());
  if (!*held) return std::optional<Taken>{};
  auto row = parts.goods.findById(goodsId);
  if (!row || !*row) {
    // A book deleted meanwhile takes its proposal with it; a failed read leaves it for another answer.
    if (auto st = review.settle(goodsId, row.has_value()); !st) net::logLine("审核[" + std::to_string(goodsId) +
                                                                            "]" + net::logSafe(st.error().message()));
    if (!row) return std::unexpected(row.error());
    return std::optional<Taken>{};
  }
  Taken t{.held = std::move(**held), .book = std::move(**row), .task = "审核[" + std::to_string(goodsId)};
  net::logLine(t.task + "]" + answered + ": final_price=" + formatFixed2(t.held.finalPrice));
  return std::optional<Taken>(std::move(t));
}

// Applies the seller's answer to the price claimed: stores `d`, then lets the proposal go and
// notes the answer in the record that proposed the price. Until then the proposal stays in the
// table, so the cycle cannot pick the book between the claim and the store. A store that failed
// leaves the proposal waiting, so that the seller sees it and can answer again, and is the
// route's error.
pricing::Result<PriceReview::Result> answer(PricingParts& parts, const repository::ReviewRepository& review,
                                            const Taken& t, const Decision& d, const char* noted) {
  const Status stored = storeAndDeliver(parts, t.book, d, t.task, t.held.attemptId);
  if (auto st = review.settle(t.held.goodsId, stored.has_value()); !st)
    net::logLine(t.task + "]" + net::logSafe(st.error().message()));
  if (!stored) return std::unexpected(stored.error());
  noteReview(parts, t.held.attemptId, noted, t.task);
  return PriceReview::Result::applied;
}

}  // namespace

pricing::Result<PriceReview::Result> PriceReview::approve(int64_t goodsId) const {
  auto taken = takeHeld(parts_, review_, goodsId, "已通过");
  if (!taken) return std::unexpected(taken.error());
  if (!*taken) return Result::notFound;
  const Taken& t = **taken;
  Decision d;
  d.price = t.held.price;
  d.shippingFee = t.held.shippingFee;
  d.finalPrice = t.held.finalPrice;
  return answer(parts_, review_, t, d, "approved");
}

pricing::Result<PriceReview::Result> PriceReview::reject(int64_t goodsId) const {
  // Read before the proposal is taken out: a failed read leaves it waiting for another answer.
  auto settings = parts_.settings.GetLorvoConfig();
  if (!settings) return pricing::fail("获取config数据库数据失败", settings.error());
  auto taken = takeHeld(parts_, review_, goodsId, "已拒绝");
  if (!taken) return std::unexpected(taken.error());
  if (!*taken) return Result::notFound;
  const Taken& t = **taken;
  // As if the search had found nothing: the same decision the cycle makes then.
  const double newPrice = *settings && !isUsablePrice(t.book.storedPrice()) ? (*settings)->NewPrice : 0;
  const Decision d = decide(t.book, newPrice, {.error = "价格未通过审核", .failure = nullptr});
  return answer(parts_, review_, t, d, "rejected");
}

}  // namespace pricing::service
