#pragma once

#include <functional>

#include "common/error.hpp"
#include "model/pricing_attempt.hpp"
#include "model/records.hpp"
#include "service/pricing_cycle.hpp"

namespace pricing::service {

// What came of a preview.
struct PricePreview {
  enum class Kind {
    decided,         // searched and decided: see record
    previewWaiting,  // refused at once: another preview is waiting for its turn already
    clientGone,      // dropped before its search: its client left
  };
  Kind kind = Kind::decided;
  model::PricingAttempt record;  // decided: the preview's record
};

// One search and decision now, as a cycle would make them for `book` (its ID is not used), taking
// a preview's search turn (see SearchTurn): it waits for the search in flight, and for a waiting
// cycle when a preview had the last turn; while another preview waits it is refused at once.
// `clientGone`, when given, is asked while it waits and just before its search: once true, the
// preview is dropped without searching. Nothing is stored, counted or posted; the record comes
// back marked as a preview, and is kept as one when records are written (salePrice and cost: what
// a callback would carry). Errors: the price settings cannot be read
// ("获取config数据库数据失败: %w"), or the service is stopping.
Result<PricePreview> previewPrice(PricingParts& parts, const model::GoodsPricing& book,
                                  const std::function<bool()>& clientGone = {});

}  // namespace pricing::service
