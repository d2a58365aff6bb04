#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/error.hpp"
#include "common/thread_annotations.hpp"
#include "repository/goods_repository.hpp"
#include "service/attempt_record.hpp"
#include "service/callback_delivery.hpp"

namespace pricing::service {

// What came of posting a book's stored price again.
struct PriceResend {
  enum class Kind {
    posted,
    notFound,
    notPriced,
    notConfigured,
    inFlight,    // another resend of the book is being sent (or waits to be): nothing was sent
    clientGone,  // dropped before it was sent: its client left
  };
  Kind kind = Kind::posted;
  CallbackReport report;  // posted: what the shop answered
};

// Posts stored prices to the shop again on request, through the delivery, whatever the retry
// setting, and notes the outcome in the book's newest record that stored a price. One resend of a
// book at a time: while one is being sent, or waits for the outbox's try in flight, another of the
// same book is refused (inFlight), so the shop never gets a price twice from resends asked for at
// once.
class PriceResender {
 public:
  PriceResender(const repository::GoodsRepository& goods, CallbackDelivery& delivery, const RecordKeeper& records)
      : goods_(goods), delivery_(delivery), records_(records) {}

  // `clientGone`, when given, is asked just before the price goes out: once true, nothing is sent.
  // Error: the row cannot be read.
  Result<PriceResend> resend(int64_t goodsId, const std::function<bool()>& clientGone = {}) EXCLUDES(mu_);

 private:
  const repository::GoodsRepository& goods_;
  CallbackDelivery& delivery_;
  const RecordKeeper& records_;
  Mutex mu_;
  std::vector<int64_t> resending_ GUARDED_BY(mu_);  // books whose resend is being sent
};

}  // namespace pricing::service
