#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "model/pricing_attempt.hpp"
#include "repository/attempt_repository.hpp"
#include "service/callback_outbox.hpp"
#include "service/callback_report.hpp"
#include "service/marketplace.hpp"

namespace pricing::service {

// How a price reaches the shop: the one seam between the pricing engine and the shop. The engine
// hands every new price and every resend to it and never asks how they travel.
class CallbackDelivery {
 public:
  // Writes the price's decision record as it stands once the delivery has got this far, and
  // returns its id (nullopt: no record was written).
  using SaveRecord = std::function<std::optional<int64_t>(const CallbackReport&)>;

  virtual ~CallbackDelivery() = default;

  // Whether prices go anywhere at all (a callback address is set).
  virtual bool configured() const = 0;
  // Hands a book's new price to the shop. `save` is called exactly once, with what is known of
  // the delivery then.
  virtual void deliver(int64_t goodsId, const CallbackValues& values, const SaveRecord& save) = 0;
  // Posts a stored price again, now, one try. nullopt: `dropped` (asked just before the price goes
  // out) said it is no longer wanted, and nothing was sent.
  virtual std::optional<CallbackReport> resend(int64_t goodsId, const CallbackValues& values,
                                               const std::function<bool()>& dropped) = 0;
};

// Posts each price once, from the caller's thread, and records the answer; no retry.
class DirectDelivery final : public CallbackDelivery {
 public:
  DirectDelivery(Shop& shop, std::string callbackURL) : shop_(shop), url_(std::move(callbackURL)) {}
  bool configured() const override { return !url_.empty(); }
  void deliver(int64_t goodsId, const CallbackValues& values, const SaveRecord& save) override;
  std::optional<CallbackReport> resend(int64_t goodsId, const CallbackValues& values,
                                       const std::function<bool()>& dropped) override;
  // One post of `values`; the default report (not configured) without an address.
  CallbackReport post(const CallbackValues& values);

 private:
  Shop& shop_;
  std::string url_;
};

// Queues each price in the outbox, whose thread delivers it with retries (see CallbackOutbox); a
// price that cannot be queued is posted once from here, as without the outbox.
class OutboxDelivery final : public CallbackDelivery {
 public:
  OutboxDelivery(CallbackOutbox& outbox, Shop& shop, std::string callbackURL,
                 const repository::AttemptRepository* records)
      : outbox_(outbox), direct_(shop, std::move(callbackURL)), records_(records) {}
  bool configured() const override { return true; }
  void deliver(int64_t goodsId, const CallbackValues& values, const SaveRecord& save) override;
  std::optional<CallbackReport> resend(int64_t goodsId, const CallbackValues& values,
                                       const std::function<bool()>& dropped) override;

 private:
  CallbackOutbox& outbox_;
  DirectDelivery direct_;
  const repository::AttemptRepository* records_;
};

// The delivery the settings ask for: through the outbox when one is given (callback_retry is set)
// and prices go somewhere, else direct.
std::unique_ptr<CallbackDelivery> makeCallbackDelivery(Shop& shop, const std::string& callbackURL,
                                                       CallbackOutbox* outbox,
                                                       const repository::AttemptRepository* records);

}  // namespace pricing::service
