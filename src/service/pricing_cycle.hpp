#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "model/pricing_attempt.hpp"
#include "model/records.hpp"
#include "repository/config_repository.hpp"
#include "repository/goods_repository.hpp"
#include "repository/reprice_due_repository.hpp"
#include "repository/review_repository.hpp"
#include "service/attempt_record.hpp"
#include "service/callback_delivery.hpp"
#include "service/market_search.hpp"
#include "service/price_decision.hpp"
#include "service/ticker.hpp"

namespace pricing::service {

// What the cycle and the preview work with; the engine owns each part and outlives the calls.
struct PricingParts {
  const repository::GoodsRepository& goods;
  const repository::ConfigRepository& settings;
  MarketSearch& search;
  CallbackDelivery& delivery;
  const RecordKeeper& records;
  const Clock& clock;
  std::stop_token stop;
  // > 0: a priced book whose price is older than this many hours is priced again.
  double repriceAfterHours = 0;
  // Set with reprice_adaptive: where each priced book's next due time is kept (see nextReprice).
  const repository::RepriceDueRepository* repriceDue = nullptr;
  // The guard rails, and where a price they hold waits for the seller (set with any guard).
  config::PriceGuards guards = {};
  const repository::ReviewRepository* review = nullptr;
};

// When books are priced again, as of `now`: the updated_at before which a priced book is due, and
// how long a failing book rests; nullopt when books are never priced again (hours <= 0).
// With `adaptive`, priced books are due at their own times (goods_reprice_due).
std::optional<repository::RepriceRules> repriceRulesAt(double repriceAfterHours,
                                                       std::chrono::system_clock::time_point now,
                                                       bool adaptive = false);

// What a book's search and the decision came to, before anything is stored or posted.
struct SearchedDecision {
  Decision decision;
  bool noToken = false;  // no enabled token: nothing was sent
  // Every enabled token rests (token_rest_minutes): nothing was sent or decided, and this is when
  // the first is back. Nobody's failure: the book keeps its place.
  std::optional<std::chrono::steady_clock::time_point> restingUntil = std::nullopt;
};

// With the search turn `turn`, searches for `book` (MarketSearch::search) and decides its price
// (decide), noting the search, the listings and the formula in `record`. nullopt when there is
// nothing to decide: the service began stopping, or `dropped` said the search was no longer
// wanted.
std::optional<SearchedDecision> searchAndDecide(PricingParts& parts, SearchTurn::Held turn,
                                                const model::GoodsPricing& book, double newPrice,
                                                model::PricingAttempt& record,
                                                const std::function<bool()>& dropped = {});

// What the store step did with a decision.
enum class Stored {
  failureCounted,  // no usable price: one more failure counted
  storeFailed,     // the price or the failure count could not be written
  unchanged,       // priced again at the price the shop has
  priced,          // a new price: it goes to the shop
};

// Stores what was decided for `row`: the new price, or one more failure (a book with a price keeps
// it), logging each step after `task` ("定时任务[7"); notes a kept price and store errors in
// `record`.
Stored storeDecision(const PricingParts& parts, const model::GoodsPricing& row, const Decision& d,
                     const std::string& task, model::PricingAttempt& record);

// Writes a delivery's report into the record's callback fields.
void noteDelivery(model::PricingAttempt& record, const CallbackReport& report);

// One pricing cycle, a pipeline with one exit: pick the next book, take the search turn, search,
// decide, store the price (or count the failure; or hold it for review when a guard rail trips),
// hand the price to the delivery, save the record.
void runPricingCycle(PricingParts& parts);

// One tick's cycles: with search_concurrency N >= 2, the first N books of the pick's order, each
// priced on a thread of its own, all ended before it returns (so a book is never in two cycles);
// otherwise runPricingCycle. While every token rests, nothing is picked.
void runPricingCycles(PricingParts& parts);

}  // namespace pricing::service
