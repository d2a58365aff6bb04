#include "service/goods_service.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "common/text.hpp"
#include "net/logger.hpp"
#include "service/marketplace_client.hpp"

namespace pricing::service {

GoodsService::GoodsService(int64_t apiRateLimitSeconds, std::string callbackURL,
                           const repository::TokenRepository& tokenRepo, const repository::GoodsRepository& goodsRepo,
                           const repository::ConfigRepository& configRepo, Marketplace& marketplace, Clock clock,
                           AttemptHistory history, PricingExtras extras)
    : apiRateLimitSeconds_(apiRateLimitSeconds),
      callbackURL_(std::move(callbackURL)),
      tokenRepository_(tokenRepo),
      goodsRepository_(goodsRepo),
      configRepository_(configRepo),
      marketplace_(marketplace),
      clock_(std::move(clock)),
      history_(std::move(history)),
      extras_(extras) {}

GoodsService::~GoodsService() { StopTimerScheduler(); }

GoodsService NewGoodsService(int64_t apiRateLimitSeconds, std::string callbackURL,
                             const repository::TokenRepository& tokenRepo, const repository::GoodsRepository& goodsRepo,
                             const repository::ConfigRepository& configRepo, Marketplace& marketplace, Clock clock,
                             AttemptHistory history, PricingExtras extras) {
  return GoodsService(apiRateLimitSeconds, std::move(callbackURL), tokenRepo, goodsRepo, configRepo, marketplace,
                      std::move(clock), std::move(history), extras);
}

void GoodsService::QueryGoods(const model::QueryRequest& req, std::function<void(model::QueryResponse)> done) {
  if (req.ISBN == "0") return done({200, "success", 0});
  goodsRepository_.Insert(req.ISBN, req.BookName, req.Author, req.Publishing, req.OutID, req.Quality, req.UserID,
                          req.QueryIndex, req.PlaceholderDownPrice, req.MinShippingFee, req.MinPrice,
                          [done = std::move(done)](const Result<int64_t>& id) {
                            if (id.has_value()) return done({200, "success", id.value()});
                            // The answer goes to the calling program; the log is what the seller sees.
                            std::string message = "保存记录失败: " + id.error().message();
                            net::logLine(message);
                            done({500, std::move(message), 0});
                          });
}

Result<GoodsService::TokenSearch> GoodsService::searchWithNextToken(const SearchTerms& terms) {
  auto tokens = tokenRepository_.GetEnabledTokens();
  // The log says there is no token either way; the record keeps why the list could not be read (a
  // locked or failing database is no empty pool), after that text.
  if (!tokens) return pricing::fail("没有可用的token", tokens.error());
  if (!*tokens || (*tokens)->empty()) return pricing::fail("没有可用的token");
  const auto& list = **tokens;
  int64_t i = 0;
  {
    MutexLock lock(tokenMu);
    i = currentTokenIndex % static_cast<int64_t>(list.size());
    currentTokenIndex = i + 1;
  }
  const model::LorvoToken& token = list[static_cast<size_t>(i)];
  return TokenSearch{token.ID, marketplace_.search(token.Token, terms)};
}

Result<model::BookInfo> GoodsService::outGetAllGoods(const std::string& isbn, const std::string& bookName,
                                                     const std::string& author, const std::string& publishing,
                                                     const std::string& quality, int64_t queryIndex) {
  auto sent = searchWithNextToken({.isbn = isbn,
                                   .bookName = bookName,
                                   .author = author,
                                   .publishing = publishing,
                                   .quality = quality,
                                   .queryIndex = queryIndex});
  if (!sent) return std::unexpected(sent.error());
  return std::move(sent->seen.listing);
}

void GoodsService::rateLimitWait() { (void)spacingWait({}); }

namespace {

// How often a search that may be dropped asks whether it still is wanted while it waits.
constexpr auto kDropPoll = std::chrono::milliseconds(50);

}  // namespace

bool GoodsService::spacingWait(const std::function<bool()>& dropped) {
  auto isDropped = [&] { return dropped && dropped(); };
  if (apiRateLimitSeconds_ <= 0) return !isDropped();
  MutexLock lock(rateLimitMu);
  if (lastAPICall) {
    const auto until = *lastAPICall + std::chrono::seconds(apiRateLimitSeconds_);
    for (auto now = clock_.now(); now < until && !stop_.stop_requested(); now = clock_.now()) {
      if (isDropped()) return false;
      clock_.sleepFor(dropped ? std::min<std::chrono::steady_clock::duration>(until - now, kDropPoll) : until - now,
                      stop_.get_token());
    }
  }
  if (isDropped()) return false;
  lastAPICall = clock_.now();
  return true;
}

namespace {

// Adds one failure's text to the record's error, after any met before.
void noteError(model::PricingAttempt& record, const std::string& text) {
  record.error = record.error ? *record.error + "; " + text : text;
}

}  // namespace

std::optional<GoodsService::PriceDecision> GoodsService::searchAndDecide(SearchTurn::Held turn,
                                                                         const model::GoodsPricing& book,
                                                                         double newPrice, model::PricingAttempt& record,
                                                                         const std::function<bool()>& dropped) {
  record.placeholderDownPrice = book.PlaceholderDownPrice;
  record.minShippingFee = book.MinShippingFee;
  record.minPrice = book.MinPrice;
  PriceDecision d;
  // Nobody wants the answer any more (a preview's client left): the turn goes to the next party
  // at once, and the spacing still counts from the last search that went out.
  if (!spacingWait(dropped)) return std::nullopt;
  // Shutting down: nothing goes out any more.
  if (stop_.stop_requested()) return std::nullopt;
  Result<TokenSearch> sent = searchWithNextToken({.isbn = book.ISBN,
                                                  .bookName = book.BookName,
                                                  .author = book.Author,
                                                  .publishing = book.Publishing,
                                                  .quality = book.Quality,
                                                  .queryIndex = book.QueryIndex});
  turn.release();
  // The search was cut short by the shutdown: that is no failure of the book's.
  if (stop_.stop_requested()) return std::nullopt;
  Result<model::BookInfo> info =
      sent ? std::move(sent->seen.listing) : Result<model::BookInfo>(std::unexpected(sent.error()));
  if (!sent) {
    d.noToken = true;
  } else if (!info) {
    if (sent->seen.failure) record.searchFailure = sent->seen.failure;
    record.refusal = sent->seen.refusal;
  }
  if (sent && (history_.repository || record.preview)) {
    record.tokenId = sent->tokenId;
    record.searchUrl = sent->seen.url;
    record.httpStatus = sent->seen.status;
    if (!sent->seen.body.empty()) {
      // An answer whose listings do not decode keeps none; the pick's failure says why.
      if (auto listings = decodeSearchListings(sent->seen.body, kRecordedListings)) {
        record.listings = listingsJson(listings->first);
        if (info && listings->count > 0) record.chosenPosition = pickedPosition(book.QueryIndex, listings->count);
      }
    }
  }

  SearchResult found;
  if (info) {
    // The listing's texts read as numbers: a text that does not read (an empty shipping fee) is 0.
    found.listing = FoundListing{.price = readAmount(info->Price), .shippingFee = readAmount(info->ShippingFee)};
  } else {
    // The log line names the failure as the search does; a token list that could not be read adds
    // its cause only to the record.
    found.error = d.noToken ? "没有可用的token" : info.error().message();
    found.recordedError = info.error().message();
    found.failure = sent ? sent->seen.failure : nullptr;
  }
  d.decision = decide(book, newPrice, found);
  const Decision& decided = d.decision;
  for (const std::string& note : decided.notes) noteError(record, note);
  record.price = decided.listingPrice;
  record.shippingFee = decided.listingShippingFee;
  record.total = decided.total;
  record.floorApplied = decided.floorApplied;
  if (decided.failure != Decision::Failure::searchFailed) record.finalPrice = decided.finalPrice;
  return d;
}

void GoodsService::syncGoodsPricing() {
  const auto began = clock_.now();
  const auto beganAt = history_.wallNow();
  auto settings = configRepository_.GetLorvoConfig();
  if (!settings) {
    net::logLine("获取config数据库数据失败: " + settings.error().message());
    return;
  }
  auto next = goodsRepository_.nextToPrice(repriceRules());
  if (!next) {
    net::logLine("定时任务查询失败: " + net::logSafe(next.error().message()));
    return;
  }
  if (!*next) return;
  const model::GoodsPricing& row = (*next)->goods;
  const std::string task = "定时任务[" + std::to_string(row.ID);
  // A book that has a price (due for repricing, or requeued) keeps it when this search gives no
  // usable price: it is never replaced by the new price, which is for books without one.
  const bool hasPrice = isUsablePrice(row.FinalPrice);

  // The decision record, filled in as the cycle goes and written once it has decided.
  model::PricingAttempt record;
  record.goodsId = row.ID;
  record.startedAt = utcMillisText(beganAt);
  // Nothing saved yet counts as settings of all zeros.
  const double newPrice = *settings && !hasPrice ? (*settings)->NewPrice : 0;
  auto decided = searchAndDecide(searchTurn_.forCycle(), row, newPrice, record);
  // Shutting down: the row waits for the next start as it is.
  if (!decided) return;
  const Decision& d = decided->decision;
  const bool noToken = decided->noToken;
  if ((*next)->requeued) {
    // Left in place, the request would have the book searched at every tick.
    if (auto st = goodsRepository_.clearRequeue(row.ID); !st)
      net::logLine(task + "]" + net::logSafe(st.error().message()));
  }

  if (d.failure != Decision::Failure::none) {
    // One more failure, logged with why; the row then waits behind the others, or keeps its price.
    std::string reason = d.failure == Decision::Failure::searchFailed
                             ? "]查询Lorvo失败(fail_count=" + std::to_string(row.FailCount + 1) +
                                   "): " + net::logSafe(d.searchError)
                             : "]计算价格无效(final_price=" + formatFixed2(d.finalPrice) +
                                   ", fail_count=" + std::to_string(row.FailCount + 1) + ")";
    if (hasPrice) {
      record.keptPrice = row.FinalPrice;
      reason += ", 保留价格 " + formatFixed2(row.FinalPrice);
    }
    auto marked = goodsRepository_.MarkFailed(row.ID);
    net::logLine(task + reason);
    // The count was not stored: the row stays first in line and is searched again.
    if (!marked) {
      net::logLine(task + "]记录失败次数失败: " + marked.error().message());
      noteError(record, marked.error().message());
    }
    record.outcome = outcomeOf(d, !marked, noToken);
    saveAttempt(task, record, began);
    return;
  }

  if (auto st = goodsRepository_.UpdatePrice(row.ID, d.price, d.shippingFee, d.finalPrice); !st) {
    net::logLine(task + "]更新价格失败: " + st.error().message());
    noteError(record, st.error().message());
    record.outcome = outcomeOf(d, true, noToken);
    saveAttempt(task, record, began);
    return;
  }
  net::logLine(task + "]更新成功: price=" + formatFixed2(d.price) +
               ", shipping_fee=" + formatFixed2(d.shippingFee));
  record.outcome = outcomeOf(d, false, noToken);
  // A book priced again (only with repricing on) at the price it had: the shop has it already.
  if (row.FinalPrice != 0 && toHundredths(d.finalPrice) == toHundredths(row.FinalPrice)) {
    net::logLine(task + "]价格未变, 不回调: final_price=" + formatFixed2(d.finalPrice));
    record.callback = model::callback::kUnchanged;
    saveAttempt(task, record, began);
    return;
  }
  if (extras_.outbox && !callbackURL_.empty()) {
    const CallbackValues values{.productID = row.OutID,
                                .userID = row.UserID,
                                .salePrice = toHundredths(d.finalPrice),
                                .cost = toHundredths(row.MinShippingFee)};
    record.callback = model::callback::kPending;
    record.salePrice = values.salePrice;
    record.cost = values.cost;
    auto recordId = saveAttempt(task, record, began);
    if (auto queued = extras_.outbox->enqueue(row.ID, recordId, values); !queued) {
      // The price must still reach the shop: one try from here, as without the outbox.
      net::logLine(task + "]回调入队失败: " + net::logSafe(queued.error().message()));
      CallbackReport callback = sendCallback(row.OutID, row.UserID, d.finalPrice, row.MinShippingFee);
      if (recordId && history_.repository) {
        std::optional<int64_t> status;
        if (callback.status) status = *callback.status;
        (void)history_.repository->noteCallback(*recordId, callback.callback, status, callback.error.value_or(""));
      }
    }
    return;
  }
  CallbackReport callback = sendCallback(row.OutID, row.UserID, d.finalPrice, row.MinShippingFee);
  record.callback = callback.callback;
  record.callbackStatus = callback.status;
  record.callbackError = std::move(callback.error);
  record.salePrice = callback.salePrice;
  record.cost = callback.cost;
  saveAttempt(task, record, began);
}

std::optional<repository::RepriceRules> GoodsService::repriceRules() const {
  if (extras_.repriceAfterHours <= 0) return std::nullopt;
  const auto age = std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::duration<double, std::ratio<3600>>(extras_.repriceAfterHours));
  const auto now = history_.wallNow();
  // A failing book never rests longer than a priced one waits for its repricing.
  const double capSeconds = std::ceil(extras_.repriceAfterHours * 3600);
  return repository::RepriceRules{
      .before = sqliteTimestampText(now - age),
      .now = sqliteTimestampText(now),
      .restCapSeconds = capSeconds >= 9.0e15 ? int64_t{9'000'000'000'000'000} : static_cast<int64_t>(capSeconds)};
}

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

Result<GoodsService::Resend> GoodsService::resendCallback(int64_t goodsId, const std::function<bool()>& clientGone) {
  auto row = goodsRepository_.findById(goodsId);
  if (!row) return std::unexpected(row.error());
  Resend out;
  if (!*row) {
    out.kind = Resend::Kind::notFound;
    return out;
  }
  const model::StoredGoods& g = **row;
  if (!g.finalPrice || !isUsablePrice(*g.finalPrice)) {
    out.kind = Resend::Kind::notPriced;
    return out;
  }
  if (callbackURL_.empty()) {
    out.kind = Resend::Kind::notConfigured;
    return out;
  }
  // A client that gives up and asks again must not have the shop sent the price once per request.
  {
    MutexLock lock(resendMu_);
    if (std::ranges::find(resending_, goodsId) != resending_.end()) {
      out.kind = Resend::Kind::inFlight;
      return out;
    }
    resending_.push_back(goodsId);
  }
  AtScopeEnd freeBook{[&] {
    MutexLock lock(resendMu_);
    std::erase(resending_, goodsId);
  }};
  const std::string task = "商品[" + std::to_string(goodsId) + "]";
  auto dropped = [&] {
    net::logLine(task + "重新发送回调已取消: 客户端已断开");
    out.kind = Resend::Kind::clientGone;
    return out;
  };
  if (clientGone && clientGone()) return dropped();
  net::logLine(task + "重新发送回调");
  const double minShippingFee = g.minShippingFee.value_or(0);
  if (extras_.outbox) {
    const CallbackValues values{.productID = g.outId,
                                .userID = g.userId,
                                .salePrice = toHundredths(*g.finalPrice),
                                .cost = toHundredths(minShippingFee)};
    // The outbox's own try may be in flight to a shop that hangs; the client may leave meanwhile.
    auto sent = extras_.outbox->sendNow(goodsId, values, clientGone);
    if (!sent) return dropped();
    out.report = reportCallback(values, *sent);
  } else {
    out.report = sendCallback(g.outId, g.userId, *g.finalPrice, minShippingFee);
  }
  if (history_.repository) {
    auto latest = history_.repository->latestPriced(goodsId);
    if (latest && *latest) {
      std::optional<int64_t> status;
      if (out.report.status) status = *out.report.status;
      const std::string note =
          "resend: " + (out.report.status ? "status " + std::to_string(*out.report.status) : out.report.error.value_or(""));
      (void)history_.repository->noteCallback(**latest, out.report.callback, status, note);
    }
  }
  return out;
}

Result<GoodsService::Preview> GoodsService::previewPricing(const model::GoodsPricing& book,
                                                           const std::function<bool()>& clientGone) {
  const auto began = clock_.now();
  Preview out;
  auto dropped = [&] {
    net::logLine("预览已取消, 客户端已断开: isbn=" + net::logSafe(book.ISBN));
    out.kind = Preview::Kind::clientGone;
    return out;
  };
  if (clientGone && clientGone()) return dropped();
  model::PricingAttempt& record = out.record;
  record.preview = true;
  record.startedAt = utcMillisText(history_.wallNow());
  auto settings = configRepository_.GetLorvoConfig();
  if (!settings) return pricing::fail("获取config数据库数据失败", settings.error());
  const double newPrice = *settings ? (*settings)->NewPrice : 0;
  auto turn = searchTurn_.forPreview(clientGone);
  if (!turn && turn.error() == SearchTurn::Refusal::previewWaiting) {
    out.kind = Preview::Kind::previewWaiting;
    return out;
  }
  if (!turn) return dropped();
  auto decided = searchAndDecide(std::move(*turn), book, newPrice, record, clientGone);
  if (!decided && stop_.stop_requested()) return pricing::fail("服务正在停止");
  if (!decided) return dropped();
  const bool failed = decided->decision.failure != Decision::Failure::none;
  record.outcome = outcomeOf(decided->decision, false, decided->noToken);
  if (!failed) {
    record.salePrice = toHundredths(decided->decision.finalPrice);
    record.cost = toHundredths(book.MinShippingFee);
  }
  record.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - began).count();
  net::logLine("预览定价: isbn=" + net::logSafe(book.ISBN) + ", outcome=" + record.outcome +
               (failed ? std::string() : ", final_price=" + formatFixed2(decided->decision.finalPrice)));
  if (history_.repository) {
    if (auto id = history_.repository->insert(record)) {
      record.id = *id;
    } else {
      net::logLine("预览保存定价记录失败: " + net::logSafe(id.error().message()));
    }
    if (auto cutoff = historyCutoff(history_.wallNow(), history_.days)) {
      if (auto pruned = history_.repository->pruneOlderThan(*cutoff, kPruneBatch); !pruned)
        net::logLine("预览清理定价记录失败: " + net::logSafe(pruned.error().message()));
    }
  }
  return out;
}

std::optional<int64_t> GoodsService::saveAttempt(const std::string& task, model::PricingAttempt& record,
                                                 std::chrono::steady_clock::time_point began) {
  if (!history_.repository) return std::nullopt;
  record.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - began).count();
  // Each cycle adds one record and removes up to a batch: a backlog shrinks a batch per cycle.
  auto saved = history_.repository->insertAndPrune(
      record, {.keepPerGoods = kRecordsPerGoods,
               .batch = kPruneBatch,
               .cutoff = historyCutoff(history_.wallNow(), history_.days)});
  if (!saved.id) {
    net::logLine(task + "]保存定价记录失败: " + net::logSafe(saved.id.error().message()));
    return std::nullopt;
  }
  if (!saved.pruned) net::logLine(task + "]清理定价记录失败: " + net::logSafe(saved.pruned.error().message()));
  return *saved.id;
}

CallbackReport GoodsService::sendCallback(const std::string& outID, const std::string& userID, double price,
                                          double minShippingFee) {
  CallbackReport report;
  if (callbackURL_.empty()) return report;
  CallbackValues values{.productID = outID,
                        .userID = userID,
                        .salePrice = toHundredths(price),
                        .cost = toHundredths(minShippingFee)};
  return reportCallback(values, marketplace_.sendCallback(callbackURL_, values));
}

CallbackReport reportCallback(const CallbackValues& values, const Result<int>& sent) {
  CallbackReport report;
  report.salePrice = values.salePrice;
  report.cost = values.cost;
  if (!sent) {
    net::logLine("回调失败: " + net::logSafe(sent.error().message()));
    report.callback = model::callback::kFailed;
    report.error = sent.error().message();
    return report;
  }
  net::logLine("回调成功: product_id=" + net::logSafe(values.productID) + ", user_id=" + net::logSafe(values.userID) +
               ", sale_price=" + std::to_string(values.salePrice) + ", cost=" + std::to_string(values.cost));
  report.callback = model::callback::kSent;
  report.status = *sent;
  return report;
}

void GoodsService::StartTimerScheduler(int64_t intervalSeconds) {
  ticker_.start(std::chrono::seconds(intervalSeconds), [this] { syncGoodsPricing(); }, stop_.get_token());
}

std::optional<std::chrono::system_clock::time_point> GoodsService::nextTickAt() const {
  const auto next = ticker_.nextTick();
  if (!next) return std::nullopt;
  const auto due = *next;
  const auto left = std::max(due - clock_.now(), std::chrono::steady_clock::duration::zero());
  return history_.wallNow() + std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
}

void GoodsService::StopTimerScheduler() {
  stop_.request_stop();
  ticker_.join();
}

}  // namespace pricing::service
