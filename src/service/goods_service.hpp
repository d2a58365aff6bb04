#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/thread_annotations.hpp"
#include "config/config.hpp"
#include "model/pricing_attempt.hpp"
#include "model/records.hpp"
#include "repository/attempt_repository.hpp"
#include "repository/config_repository.hpp"
#include "repository/goods_repository.hpp"
#include "repository/stock_actions.hpp"
#include "repository/token_repository.hpp"
#include "service/attempt_record.hpp"
#include "service/callback_delivery.hpp"
#include "service/callback_outbox.hpp"
#include "service/market_search.hpp"
#include "service/marketplace.hpp"
#include "service/price_decision.hpp"
#include "service/price_preview.hpp"
#include "service/price_resend.hpp"
#include "service/price_review.hpp"
#include "service/pricing_cycle.hpp"
#include "service/search_turn.hpp"
#include "service/ticker.hpp"

namespace pricing::service {

// What the cycle does beyond the search and the single callback of each price; all off by default.
struct PricingExtras {
  // > 0: a priced book whose price is older than this many hours is priced again, after every
  // book without a price; a price found equal to the last one is not posted again.
  double repriceAfterHours = 0;
  // Set with reprice_adaptive: each priced book's own due time (see nextReprice); not owned.
  const repository::RepriceDueRepository* repriceDue = nullptr;
  // Set: callbacks are queued there and delivered, with retries, by its thread; not owned.
  CallbackOutbox* outbox = nullptr;
  // The guard rails; a price they hold waits in `review` (set whenever a guard is), not owned.
  config::PriceGuards guards = {};
  const repository::ReviewRepository* review = nullptr;
  // Set (register_updates): a registration whose out_id and user_id belong to exactly one book
  // updates that book and makes it wait again, keeping its price, instead of adding a row. QueryGoods
  // then reads and writes on its caller's thread, which must be one that may wait. Not owned.
  const repository::StockActions* registerUpdates = nullptr;
  // Refused tokens rest, several searches at once (token_rest_minutes, search_concurrency).
  SearchBudget budget = {};
};

// The pricing engine, put together: registration, and the parts the pricing runs on: the search
// (MarketSearch: turns, spacing, tokens), the decision (decide), the cycle (runPricingCycle), the
// delivery to the shop (CallbackDelivery: direct, or the outbox with callback_retry), the records
// (RecordKeeper), the preview and the resend, and the timer (Ticker). One per process. It reaches
// the marketplace and the shop only through `marketplace` and `shop`, which it does not own: their
// owner keeps them alive longer than the engine.
class GoodsService {
 public:
  GoodsService(int64_t apiRateLimitSeconds, std::string callbackURL, const repository::TokenRepository& tokenRepo,
               const repository::GoodsRepository& goodsRepo, const repository::ConfigRepository& configRepo,
               Marketplace& marketplace, Shop& shop, Clock clock = {}, AttemptHistory history = {}, PricingExtras extras = {});
  ~GoodsService();  // stops the timer task
  GoodsService(const GoodsService&) = delete;
  GoodsService& operator=(const GoodsService&) = delete;

  // Stores a registration and hands the answer to done once the row is committed (at once or
  // from the committer thread); failures are carried in code 500 and the message. With
  // registerUpdates, a registration of a book stored once already updates it (see PricingExtras).
  void QueryGoods(const model::QueryRequest& req, std::function<void(model::QueryResponse)> done);

  // Looks one book up with the next enabled token and returns the chosen listing.
  Result<model::BookInfo> outGetAllGoods(const std::string& isbn, const std::string& bookName,
                                         const std::string& author, const std::string& publishing,
                                         const std::string& quality, int64_t queryIndex);

  // Starts the timer task (first cycle one interval from now) and returns. intervalSeconds > 0.
  void StartTimerScheduler(int64_t intervalSeconds);
  // Asks the timer task to end: a cycle in progress stops after its current step (a spacing wait
  // ends at once, a search or callback in flight is cut short, and no search or store starts
  // after the request). Returns at once.
  void RequestStop() { stop_.request_stop(); }
  bool stopRequested() const { return stop_.stop_requested(); }
  // RequestStop, then waits for the timer task to end.
  void StopTimerScheduler();
  // One pricing cycle (runPricingCycle).
  void syncGoodsPricing() { runPricingCycles(parts_); }
  // Work to run on the timer's thread between cycles (not after a stop was asked for); only before
  // StartTimerScheduler.
  void afterEachTick(std::function<void()> work) { ticker_.afterEachTick(std::move(work)); }
  using Preview = PricePreview;
  // See previewPrice.
  Result<Preview> previewPricing(const model::GoodsPricing& book, const std::function<bool()>& clientGone = {}) {
    return previewPrice(parts_, book, clientGone);
  }
  // With token_rest_minutes: the token's last rest (ended or not) as its end on the wall clock and
  // its reason; nullopt when it never rested.
  struct TokenRestSeen {
    std::chrono::system_clock::time_point until;
    std::string reason;
  };
  std::optional<TokenRestSeen> tokenRest(int64_t tokenId) const;
  // With token_rest_minutes: when every enabled token rests, when the first is back.
  std::optional<std::chrono::system_clock::time_point> allTokensRestingUntil();
  // Who waits for the search turn now (a snapshot).
  SearchTurn::Waiting searchTurnWaiting() const { return search_.waiting(); }
  using Resend = PriceResend;
  // See PriceResender.
  Result<Resend> resendCallback(int64_t goodsId, const std::function<bool()>& clientGone = {}) {
    return resender_.resend(goodsId, clientGone);
  }
  // When books are priced again, as of now; nullopt when books are never priced again.
  std::optional<repository::RepriceRules> repriceRules() const {
    return repriceRulesAt(extras_.repriceAfterHours, records_.wallNow(), extras_.repriceDue != nullptr);
  }
  // The seller's answers to held prices; nullptr without guard rails.
  const PriceReview* review() const { return review_ ? &*review_ : nullptr; }
  // When the timer's next cycle is due (now, when one is pending); nullopt while no timer runs.
  std::optional<std::chrono::system_clock::time_point> nextTickAt() const;
  // Returns once apiRateLimitSeconds have passed since the last search was let through.
  void rateLimitWait() { (void)search_.spacingWait(); }

 private:
  // The registerUpdates path: true when it answered (the book was updated, or the store failed),
  // false when the registration is to be added as a new row.
  bool updateRegistered(const model::QueryRequest& req, const std::function<void(model::QueryResponse)>& done);

  const repository::GoodsRepository& goodsRepository_;
  Clock clock_;
  PricingExtras extras_;
  std::stop_source stop_;  // StopTimerScheduler: the timer task and a cycle in progress end
  RecordKeeper records_;
  MarketSearch search_;
  std::unique_ptr<CallbackDelivery> delivery_;
  PricingParts parts_;
  PriceResender resender_;
  std::optional<PriceReview> review_;
  Ticker ticker_{clock_};
};

// The engine as start-up makes it, once (the object itself: it neither copies nor moves).
GoodsService NewGoodsService(int64_t apiRateLimitSeconds, std::string callbackURL,
                             const repository::TokenRepository& tokenRepo, const repository::GoodsRepository& goodsRepo,
                             const repository::ConfigRepository& configRepo, Marketplace& marketplace, Shop& shop, Clock clock = {},
                             AttemptHistory history = {}, PricingExtras extras = {});

}  // namespace pricing::service
