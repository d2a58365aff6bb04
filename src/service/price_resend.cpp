/*
 * Sends a book's stored final price to the shop again and notes the result in a record. The row is
 * read and checked first, then the book's id stays in resending_ for the rest of the call. The
 * record is touched only after the delivery has given a report.
 */
#include "service/price_resend.hpp"

#include <algorithm>

#include "net/logger.hpp"
#include "service/price_decision.hpp"

namespace pricing::service {

namespace {

// Runs its function at the end of the scope.
template <class F>
struct AtScopeEnd {
  F f;
  ~AtScopeEnd() { f(); }
};
template <class F>
AtScopeEnd(F) -> AtScopeEnd<F>;

}  // namespace

Result<PriceResend> PriceResender::resend(int64_t goodsId, const std::function<bool()>& clientGone) {
  auto row = goods_.findById(goodsId);
  if (!row) return std::unexpected(row.error());
  PriceResend out;
  if (!*row) {
    out.kind = PriceResend::Kind::notFound;
    return out;
  }
  const model::Book& g = **row;
  if (!g.finalPrice || !isUsablePrice(*g.finalPrice)) {
    out.kind = PriceResend::Kind::notPriced;
    return out;
  }
  if (!delivery_.configured()) {
    out.kind = PriceResend::Kind::notConfigured;
    return out;
  }
  // A client that gives up and asks again must not have the shop sent the price once per request.
  {
    // Check and insert share one lock, so two calls cannot both find the id absent; it is released
    // before the post.
    MutexLock lock(mu_);
    if (std::ranges::find(resending_, goodsId) != resending_.end()) {
      out.kind = PriceResend::Kind::inFlight;
      return out;
    }
    resending_.push_back(goodsId);
  }
  // Created only after the id was added, so the inFlight return above leaves the other call's
  // entry in place.
  AtScopeEnd freeBook{[&] {
    MutexLock lock(mu_);
    std::erase(resending_, goodsId);
  }};
  const std::string task = "商品[" + std::to_string(goodsId) + "]";
  auto dropped = [&] {
    net::logLine(task + "重新发送回调已取消: 客户端已断开");
    out.kind = PriceResend::Kind::clientGone;
    return out;
  };
  if (clientGone && clientGone()) return dropped();
  net::logLine(task + "重新发送回调");
  // Amounts go out in hundredths: a finalPrice of 12.50 becomes 1250, and a null minShippingFee
  // becomes 0.
  const CallbackValues values{.productID = g.outId,
                              .userID = g.userId,
                              .salePrice = toHundredths(*g.finalPrice),
                              .cost = toHundredths(g.minShippingFee.value_or(0))};
  auto report = delivery_.resend(goodsId, values, clientGone);
  if (!report) return dropped();
  out.report = std::move(*report);
  // The delivery has already reported, so a failed lookup or note does not change the answer.
  if (const auto* records = records_.repository()) {
    auto latest = records->latestPriced(goodsId);
    if (latest && *latest) {
      std::optional<int64_t> status;
      if (out.report.status) status = *out.report.status;
      const std::string note =
          "resend: " + (out.report.status ? "status " + std::to_string(*out.report.status) : out.report.error.value_or(""));
      (void)records->noteCallback(**latest, out.report.callback, status, note);
    }
  }
  return out;
}

}  // namespace pricing::service
