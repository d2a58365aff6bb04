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
#include "repository/token_repository.hpp"
#include "service/attempt_record.hpp"
#include "service/callback_outbox.hpp"
#include "service/marketplace.hpp"
#include "service/price_decision.hpp"
#include "service/ticker.hpp"
#include "service/search_turn.hpp"

namespace pricing::service {

// Where the engine keeps the decision record of each cycle, and for how long. Records are written
// after the cycle's work and never change what it does, logs or stores.
struct AttemptHistory {
  const repository::AttemptRepository* repository = nullptr;  // nullptr: no records are written
  int64_t days = config::kDefaultHistoryDays;  // older records are removed; 0: kept whatever their age
  // The clock the records' start times are read from; tests fix it.
  std::function<std::chrono::system_clock::time_point()> wallNow = [] { return std::chrono::system_clock::now(); };
};

// What the cycle does beyond the search and the single callback of each price; all off by default.
struct PricingExtras {
  // > 0: a priced book whose price is older than this many hours is priced again, after every
  // book without a price; a price found equal to the last one is not posted again.
  double repriceAfterHours = 0;
  // Set: callbacks are queued there and delivered, with retries, by its thread; not owned.
  CallbackOutbox* outbox = nullptr;
};

// What became of a price callback, for the cycle's record.
struct CallbackReport {
  const char* callback = model::callback::kNotConfigured;
  std::optional<int> status;          // the shop's answer
  std::optional<std::string> error;   // no answer: the errors met
  std::optional<int64_t> salePrice, cost;  // as posted, hundredths
};

// The pricing engine: goods registration, the marketplace search with token rotation, the timed
// pricing cycle with its search spacing, and the price callback. One per process. It reaches the
// marketplace and the shop only through `marketplace`, which it does not own: its owner keeps it
// alive longer than the engine.
class GoodsService {
 public:
  GoodsService(int64_t apiRateLimitSeconds, std::string callbackURL, const repository::TokenRepository& tokenRepo,
               const repository::GoodsRepository& goodsRepo, const repository::ConfigRepository& configRepo,
               Marketplace& marketplace, Clock clock = {}, AttemptHistory history = {}, PricingExtras extras = {});
  ~GoodsService();  // stops the timer task
  GoodsService(const GoodsService&) = delete;
  GoodsService& operator=(const GoodsService&) = delete;

  // Stores a registration and hands the answer to done once the row is committed (at once or
  // from the committer thread); failures are carried in code 500 and the message.
  void QueryGoods(const model::QueryRequest& req, std::function<void(model::QueryResponse)> done);

  // Looks one book up with the next enabled token and returns the chosen listing.
  Result<model::BookInfo> outGetAllGoods(const std::string& isbn, const std::string& bookName,
                                         const std::string& author, const std::string& publishing,
                                         const std::string& quality, int64_t queryIndex) EXCLUDES(tokenMu, rateLimitMu);

  // Starts the timer task (first cycle one interval from now) and returns. intervalSeconds > 0.
  void StartTimerScheduler(int64_t intervalSeconds);
  // Asks the timer task to end: a cycle in progress stops after its current step (a spacing wait
  // ends at once, a search or callback in flight is cut short, and no search or store starts
  // after the request). Returns at once.
  void RequestStop() { stop_.request_stop(); }
  bool stopRequested() const { return stop_.stop_requested(); }
  // RequestStop, then waits for the timer task to end.
  void StopTimerScheduler();
  // One pricing cycle.
  void syncGoodsPricing();
  // Work to run on the timer's thread between cycles (not after a stop was asked for); only before
  // StartTimerScheduler.
  void afterEachTick(std::function<void()> work) { ticker_.afterEachTick(std::move(work)); }
  // What came of a preview.
  struct Preview {
    enum class Kind {
      decided,         // searched and decided: see record
      previewWaiting,  // refused at once: another preview is waiting for its turn already
      clientGone,      // dropped before its search: its client left
    };
    Kind kind = Kind::decided;
    model::PricingAttempt record;  // decided: the preview's record
  };
  // One search and decision now, as a cycle would make them for `book` (its ID is not used), under
  // the same spacing and token rotation, taking turns with the cycle (see SearchTurn): it waits for
  // the search in flight, and for a waiting cycle when a preview had the last turn; while another
  // preview waits it is refused at once. `clientGone`, when given, is asked while it waits and just
  // before its search: once true, the preview is dropped without searching. Nothing is stored,
  // counted or posted; the record comes back marked as a preview, and is kept as one when records
  // are written (salePrice and cost: what a callback would carry). Errors: the price settings
  // cannot be read ("获取config数据库数据失败: %w"), or the service is stopping.
  Result<Preview> previewPricing(const model::GoodsPricing& book, const std::function<bool()>& clientGone = {});
  // Who waits for the search turn now (a snapshot).
  SearchTurn::Waiting searchTurnWaiting() const { return searchTurn_.waiting(); }
  // What came of posting a book's stored price again.
  struct Resend {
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
  // Posts the book's stored price to the shop now, whatever the retry setting, and notes the
  // outcome in the book's newest record that stored a price. One resend of a book at a time: while
  // one is being sent, or waits for the outbox's try in flight, another of the same book is refused
  // (inFlight), so the shop never gets a price twice from resends asked for at once. `clientGone`,
  // when given, is asked just before the price goes out: once true, nothing is sent. Error: the
  // row cannot be read.
  Result<Resend> resendCallback(int64_t goodsId, const std::function<bool()>& clientGone = {}) EXCLUDES(resendMu_);
  // When books are priced again: the updated_at before which a priced book is due, and how long a
  // failing book rests; nullopt when books are never priced again.
  std::optional<repository::RepriceRules> repriceRules() const;
  // When the timer's next cycle is due (now, when one is pending); nullopt while no timer runs.
  std::optional<std::chrono::system_clock::time_point> nextTickAt() const;
  // Returns once apiRateLimitSeconds have passed since the last search was let through.
  void rateLimitWait() EXCLUDES(rateLimitMu, tokenMu);
  // Posts the price to callbackURL (nothing when it is empty) and logs the outcome, which it also
  // returns.
  CallbackReport sendCallback(const std::string& outID, const std::string& userID, double price,
                              double minShippingFee);

 private:
  // A search sent with the next enabled token, and that token's row id.
  struct TokenSearch {
    int64_t tokenId = 0;
    SearchOutcome seen;
  };
  // Takes the next enabled token in turn and searches with it. Error: "没有可用的token".
  Result<TokenSearch> searchWithNextToken(const SearchTerms& terms) EXCLUDES(tokenMu, rateLimitMu);
  // What a book's search and the decision came to, before anything is stored or posted.
  struct PriceDecision {
    Decision decision;
    bool noToken = false;  // no enabled token: nothing was sent
  };
  // With the search turn `turn` (given up once the answer is in), waits for the spacing, searches
  // for `book` with the next token, and decides its price, noting the search, the listings and the
  // formula in `record`. nullopt when the service began stopping before the answer came, or when
  // `dropped` (asked while the spacing lasts) said the search was no longer wanted: there is
  // nothing to decide then.
  std::optional<PriceDecision> searchAndDecide(SearchTurn::Held turn, const model::GoodsPricing& book,
                                               double newPrice, model::PricingAttempt& record,
                                               const std::function<bool()>& dropped = {});
  // rateLimitWait for a search that may be dropped: `dropped`, when given, is asked before the
  // wait, every 50 ms during it and after it; once it is true, returns false at once and the
  // moment is not taken (the spacing still counts from the last search let through).
  bool spacingWait(const std::function<bool()>& dropped) EXCLUDES(rateLimitMu, tokenMu);
  // Writes a finished cycle's record, then prunes the book's records beyond the cap and the records
  // older than the history; a failure of either is logged (one line) and the cycle goes on.
  // The record's id, or nullopt when it was not written.
  std::optional<int64_t> saveAttempt(const std::string& task, model::PricingAttempt& record,
                                     std::chrono::steady_clock::time_point began);

  int64_t apiRateLimitSeconds_;
  std::string callbackURL_;
  const repository::TokenRepository& tokenRepository_;
  const repository::GoodsRepository& goodsRepository_;
  const repository::ConfigRepository& configRepository_;
  Marketplace& marketplace_;
  Clock clock_;
  AttemptHistory history_;
  PricingExtras extras_;

  // Held from the spacing wait to the search's answer, so two searches never overlap; the cycle and
  // the previews take it in turns.
  SearchTurn searchTurn_;
  Mutex rateLimitMu;  // held across the spacing sleep
  std::optional<std::chrono::steady_clock::time_point> lastAPICall GUARDED_BY(rateLimitMu);  // nullopt: no search yet
  Mutex tokenMu;      // never held with rateLimitMu
  int64_t currentTokenIndex GUARDED_BY(tokenMu) = 0;

  Mutex resendMu_;
  std::vector<int64_t> resending_ GUARDED_BY(resendMu_);  // books whose resend is being sent

  std::stop_source stop_;  // StopTimerScheduler: the timer task and a cycle in progress end
  Ticker ticker_{clock_};
};

// Logs a callback's outcome as every callback is logged, and reports it.
CallbackReport reportCallback(const CallbackValues& values, const Result<int>& sent);

// The engine as start-up makes it, once (the object itself: it neither copies nor moves).
GoodsService NewGoodsService(int64_t apiRateLimitSeconds, std::string callbackURL,
                             const repository::TokenRepository& tokenRepo, const repository::GoodsRepository& goodsRepo,
                             const repository::ConfigRepository& configRepo, Marketplace& marketplace, Clock clock = {},
                             AttemptHistory history = {}, PricingExtras extras = {});

}  // namespace pricing::service
