#include "service/callback_delivery.hpp"

#include "net/logger.hpp"

namespace pricing::service {

CallbackReport DirectDelivery::post(const CallbackValues& values) {
  if (url_.empty()) return {};
  return reportCallback(values, shop_.sendCallback(url_, values));
}

void DirectDelivery::deliver(int64_t, const CallbackValues& values, const SaveRecord& save) { save(post(values)); }

std::optional<CallbackReport> DirectDelivery::resend(int64_t, const CallbackValues& values,
                                                     const std::function<bool()>& dropped) {
  if (dropped && dropped()) return std::nullopt;
  return post(values);
}

void OutboxDelivery::deliver(int64_t goodsId, const CallbackValues& values, const SaveRecord& save) {
  // The record first: each of the outbox's tries is noted in it.
  const std::optional<int64_t> recordId = save({.callback = model::callback::kPending,
                                                .status = std::nullopt,
                                                .error = std::nullopt,
                                                .salePrice = values.salePrice,
                                                .cost = values.cost});
  auto queued = outbox_.enqueue(goodsId, recordId, values);
  if (queued) return;
  // The price must still reach the shop: one try from here, as without the outbox.
  net::logLine("定时任务[" + std::to_string(goodsId) + "]回调入队失败: " + net::logSafe(queued.error().message()));
  const CallbackReport report = direct_.post(values);
  if (recordId && records_) {
    std::optional<int64_t> status;
    if (report.status) status = *report.status;
    (void)records_->noteCallback(*recordId, report.callback, status, report.error.value_or(""));
  }
}

std::optional<CallbackReport> OutboxDelivery::resend(int64_t goodsId, const CallbackValues& values,
                                                     const std::function<bool()>& dropped) {
  // The outbox's own try may be in flight to a shop that hangs; the client may leave meanwhile.
  auto sent = outbox_.sendNow(goodsId, values, dropped);
  if (!sent) return std::nullopt;
  return reportCallback(values, *sent);
}

std::unique_ptr<CallbackDelivery> makeCallbackDelivery(Shop& shop, const std::string& callbackURL,
                                                       CallbackOutbox* outbox,
                                                       const repository::AttemptRepository* records) {
  if (outbox && !callbackURL.empty()) return std::make_unique<OutboxDelivery>(*outbox, shop, callbackURL, records);
  return std::make_unique<DirectDelivery>(shop, callbackURL);
}

}  // namespace pricing::service
