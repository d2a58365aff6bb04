/*
 * Runs one search and decision on request and returns the filled-in record. It first obtains a
 * search turn, then moves that turn into searchAndDecide, which works on the same record that is
 * completed, saved and returned here. The early exits return before the save.
 */
#include "service/price_preview.hpp"

#include "common/text.hpp"
#include "net/logger.hpp"

namespace pricing::service {

Result<PricePreview> previewPrice(PricingParts& parts, const model::GoodsPricing& book,
                                  const std::function<bool()>& clientGone) {
  // Taken before the wait for a turn, so durationMs includes that wait.
  const auto began = parts.clock.now();
  PricePreview out;
  auto dropped = [&] {
    net::logLine("预览已取消, 客户端已断开: isbn=" + net::logSafe(book.isbn));
    out.kind = PricePreview::Kind::clientGone;
    return out;
  };
  if (clientGone && clientGone()) return dropped();
  model::PricingAttempt& record = out.record;
  record.preview = true;
  record.startedAt = utcMillisText(parts.records.wallNow());
  auto settings = parts.settings.GetLorvoConfig();
  if (!settings) return pricing::fail("获取config数据库数据失败", settings.error());
  const double newPrice = *settings ? (*settings)->NewPrice : 0;
  auto turn = parts.search.previewTurn(clientGone);
  if (!turn && turn.error() == SearchTurn::Refusal::previewWaiting) {
    out.kind = PricePreview::Kind::previewWaiting;
    return out;
  }
  if (!turn) return dropped();
  auto decided = searchAndDecide(parts, std::move(*turn), book, newPrice, record, clientGone);
  // An empty result is read by the stop flag: when set it is an error, otherwise the client counts
  // as gone. The reverse order would report a shutdown as a lost client.
  if (!decided && parts.stop.stop_requested()) return pricing::fail("服务正在停止");
  if (!decided) return dropped();
  if (decided->restingUntil) return pricing::fail("所有token休息中");
  const bool failed = decided->decision.failure != Decision::Failure::none;
  record.outcome = outcomeOf(decided->decision, false, decided->noToken);
  // After a failure finalPrice holds the unusable amount, so neither field is set; otherwise 12.50
  // is recorded as 1250.
  if (!failed) {
    record.salePrice = toHundredths(decided->decision.finalPrice);
    record.cost = toHundredths(book.leastShipping());
  }
  record.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(parts.clock.now() - began).count();
  net::logLine("预览定价: isbn=" + net::logSafe(book.isbn) + ", outcome=" + record.outcome +
               (failed ? std::string() : ", final_price=" + formatFixed2(decided->decision.finalPrice)));
  parts.records.save("预览", record, began);
  return out;
}

}  // namespace pricing::service
