/*
 * Puts the pricing engine together and answers its callers. A registration becomes a new row or,
 * with registerUpdates, an update of the one book it matches; a single lookup goes straight to the
 * search; the timer runs the pricing cycle over parts_, which bundles the pieces built here. One
 * stop source serves the search, the cycle and the timer, and a request on it cannot be taken
 * back. Rests and ticks are kept on the steady clock and turned into wall-clock times for callers.
 */
#include "service/goods_service.hpp"

#include <algorithm>

#include "net/logger.hpp"

namespace pricing::service {

// Members are built in the order the class declares them, not in the order of this list: records_,
// search_ and delivery_ must stay declared before parts_ and resender_, which are built from them.
// The clock parameter is moved from first, so everything later takes clock_.
GoodsService::GoodsService(int64_t apiRateLimitSeconds, std::string callbackURL,
                           const repository::TokenRepository& tokenRepo, const repository::GoodsRepository& goodsRepo,
                           const repository::ConfigRepository& configRepo, Marketplace& marketplace, Shop& shop, Clock clock,
                           AttemptHistory history, PricingExtras extras)
    : goodsRepository_(goodsRepo),
      clock_(std::move(clock)),
      extras_(extras),
      records_(std::move(history), clock_),
      search_(apiRateLimitSeconds, tokenRepo, marketplace, clock_, stop_.get_token(), extras.budget),
      delivery_(makeCallbackDelivery(shop, callbackURL, extras.outbox, records_.repository())),
      parts_{.goods = goodsRepo,
             .settings = configRepo,
             .search = search_,
             .delivery = *delivery_,
             .records = records_,
             .clock = clock_,
             .stop = stop_.get_token(),
             .repriceAfterHours = extras.repriceAfterHours,
             .repriceDue = extras.repriceDue,
             .guards = extras.guards,
             .review = extras.review},
      resender_(goodsRepo, *delivery_, records_) {
  // Without a review repository review_ stays empty, and review() returns nullptr.
  if (extras.review) review_.emplace(parts_, *extras.review);
}

// The timer's task calls into this object, so it has to end before the members go.
GoodsService::~GoodsService() { StopTimerScheduler(); }

GoodsService NewGoodsService(int64_t apiRateLimitSeconds, std::string callbackURL,
                             const repository::TokenRepository& tokenRepo, const repository::GoodsRepository& goodsRepo,
                             const repository::ConfigRepository& configRepo, Marketplace& marketplace, Shop& shop, Clock clock,
                             AttemptHistory history, PricingExtras extras) {
  // Built directly in the caller's storage. Returning a named local would not compile, as the
  // class can be neither copied nor moved.
  return GoodsService(apiRateLimitSeconds, std::move(callbackURL), tokenRepo, goodsRepo, configRepo, marketplace, shop,
                      std::move(clock), std::move(history), extras);
}

void GoodsService::QueryGoods(const model::QueryRequest& req, std::function<void(model::QueryResponse)> done) {
  // An isbn of "0" is answered as a success with id 0, and nothing is stored.
  if (req.isbn == "0") return done({200, "success", 0});
  // Comes before the insert because done is moved away there. A false return means done has not
  // been called, so the insert still owes the answer.
  if (extras_.registerUpdates && updateRegistered(req, done)) return;
  goodsRepository_.Insert(req.isbn, req.bookName, req.author, req.publishing, req.outId, req.quality, req.userId,
                          req.queryIndex, req.placeholderDown(), req.leastShipping(), req.floor(),
                          [done = std::move(done)](const Result<int64_t>& id) {
                            if (id.has_value()) return done({200, "success", id.value()});
                            // The answer goes to the calling program; the log is what the seller sees.
                            std::string message = "保存记录失败: " + id.error().message();
                            // Logged before the message is moved into the answer.
                            net::logLine(message);
                            done({500, std::move(message), 0});
                          });
}

bool GoodsService::updateRegistered(const model::QueryRequest& req,
                                    const std::function<void(model::QueryResponse)>& done) {
  const repository::StockActions& actions = *extras_.registerUpdates;
  // Returns true although the store failed: the caller has its answer, and false would make
  // QueryGoods add a row and call done a second time.
  auto failed = [&](const Error& e) {
    std::string message = "保存记录失败: " + e.message();
    net::logLine(message);
    done({500, std::move(message), 0});
    return true;
  };
  auto id = actions.registeredOnce(req.outId, req.userId);
  if (!id) return failed(id.error());
  // No single book matches these ids, so the registration is added as a new row.
  if (!*id) return false;
  const int64_t ids[] = {**id};
  // outId and userId are left unset, as the book was just found by them. The last three values go
  // in as the request carries them, while the insert takes them through placeholderDown(),
  // leastShipping() and floor().
  auto edited = actions.update(ids,
                               {.isbn = req.isbn,
                                .bookName = req.bookName,
                                .author = req.author,
                                .publishing = req.publishing,
                                .quality = req.quality,
                                .outId = std::nullopt,
                                .userId = std::nullopt,
                                .queryIndex = req.queryIndex,
                                .placeholderDownPrice = req.placeholderDownPrice,
                                .minShippingFee = req.minShippingFee,
                                .minPrice = req.minPrice},
                               true);
  if (!edited) return failed(edited.error());
  // Gone since it was found: the registration adds it again.
  if (edited->empty()) return false;
  // A registration that repeats the stored values has no changes to log, and only the requeue line
  // below appears.
  if (!edited->front().changes.empty()) net::logLine(repository::editLogLine(edited->front()));
  net::logLine("商品[" + std::to_string(**id) + "]已重新排队");
  done({200, "success", **id});
  return true;
}

Result<model::BookInfo> GoodsService::outGetAllGoods(const std::string& isbn, const std::string& bookName,
                                                     const std::string& author, const std::string& publishing,
                                                     const std::string& quality, int64_t queryIndex) {
  auto sent = search_.searchWithNextToken({.isbn = isbn,
                                           .bookName = bookName,
                                           .author = author,
                                           .publishing = publishing,
                                           .quality = quality,
                                           .queryIndex = queryIndex});
  if (!sent) return std::unexpected(sent.error());
  // All tokens resting comes back as a value, not as an error, so it is checked before the listing
  // is read and turned into an error here.
  if (sent->restingUntil) return pricing::fail("所有token休息中");
  return std::move(sent->seen.listing);
}

void GoodsService::StartTimerScheduler(int64_t intervalSeconds) {
  // The token comes from stop_, which is never renewed: a timer started after a stop request gets
  // a token that is already stopped.
  ticker_.start(std::chrono::seconds(intervalSeconds), [this] { syncGoodsPricing(); }, stop_.get_token());
}

std::optional<std::chrono::system_clock::time_point> GoodsService::nextTickAt() const {
  const auto next = ticker_.nextTick();
  if (!next) return std::nullopt;
  // A tick already overdue would give a negative wait; it is raised to zero and reported as now.
  const auto left = std::max(*next - clock_.now(), std::chrono::steady_clock::duration::zero());
  return records_.wallNow() + std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
}

namespace {

// Carries a steady-clock time over by its distance from now: with t 90 s ahead and the wall at
// 12:00:00, the result is 12:01:30. A t in the past gives a past time, which tokenRest needs for
// rests that have ended.
std::chrono::system_clock::time_point onWallClock(const Clock& clock, std::chrono::system_clock::time_point wallNow,
                                                  std::chrono::steady_clock::time_point t) {
  return wallNow + std::chrono::duration_cast<std::chrono::system_clock::duration>(t - clock.now());
}

}  // namespace

std::optional<GoodsService::TokenRestSeen> GoodsService::tokenRest(int64_t tokenId) const {
  auto rest = search_.lastRest(tokenId);
  if (!rest) return std::nullopt;
  return TokenRestSeen{.until = onWallClock(clock_, records_.wallNow(), rest->until), .reason = rest->reason};
}

// Empty while at least one enabled token can search; otherwise the time the first one is back.
std::optional<std::chrono::system_clock::time_point> GoodsService::allTokensRestingUntil() {
  auto until = search_.allTokensResting();
  if (!until) return std::nullopt;
  return onWallClock(clock_, records_.wallNow(), *until);
}

// The request comes first, or the join would wait on a timer with no reason to end. The destructor
// calls this again after an explicit stop. Work given to afterEachTick must not call it, since it
// would wait for its own thread.
void GoodsService::StopTimerScheduler() {
  stop_.request_stop();
  ticker_.join();
}

}  // namespace pricing::service
