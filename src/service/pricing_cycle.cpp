#include "service/pricing_cycle.hpp"

#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "common/text.hpp"
#include "net/logger.hpp"
#include "service/marketplace_client.hpp"
#include "service/reprice_schedule.hpp"

namespace pricing::service {

namespace {

// Adds one failure's text to the record's error, after any met before.
void noteError(model::PricingAttempt& record, const std::string& text) {
  record.error = record.error ? *record.error + "; " + text : text;
}

}  // namespace

std::optional<repository::RepriceRules> repriceRulesAt(double repriceAfterHours,
                                                       std::chrono::system_clock::time_point now, bool adaptive) {
  if (repriceAfterHours <= 0) return std::nullopt;
  const auto age = std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::duration<double, std::ratio<3600>>(repriceAfterHours));
  // A failing book never rests longer than a priced one waits for its repricing.
  const double capSeconds = std::ceil(repriceAfterHours * 3600);
  return repository::RepriceRules{
      .before = sqliteTimestampText(now - age),
      .now = sqliteTimestampText(now),
      .restCapSeconds = capSeconds >= 9.0e15 ? int64_t{9'000'000'000'000'000} : static_cast<int64_t>(capSeconds),
      .adaptive = adaptive};
}

std::optional<SearchedDecision> searchAndDecide(PricingParts& parts, SearchTurn::Held turn,
                                                const model::GoodsPricing& book, double newPrice,
                                                model::PricingAttempt& record,
                                                const std::function<bool()>& dropped) {
  record.placeholderDownPrice = book.placeholderDown();
  record.minShippingFee = book.leastShipping();
  record.minPrice = book.floor();
  auto searched = parts.search.search(std::move(turn),
                                      {.isbn = book.isbn,
                                       .bookName = book.bookName,
                                       .author = book.author,
                                       .publishing = book.publishing,
                                       .quality = book.quality,
                                       .queryIndex = book.queryIndex},
                                      dropped);
  if (!searched) return std::nullopt;
  Result<TokenSearch>& sent = *searched;
  SearchedDecision d;
  if (sent && sent->restingUntil) {
    d.restingUntil = sent->restingUntil;
    return d;
  }
  Result<model::BookInfo> info =
      sent ? std::move(sent->seen.listing) : Result<model::BookInfo>(std::unexpected(sent.error()));
  if (!sent) {
    d.noToken = true;
  } else if (!info) {
    if (sent->seen.failure) record.searchFailure = sent->seen.failure;
    record.refusal = sent->seen.refusal;
  }
  SearchResult found;
  const bool recorded = parts.records.keeps() || record.preview;
  if (sent && recorded) {
    record.tokenId = sent->tokenId;
    record.searchUrl = sent->seen.url;
    record.httpStatus = sent->seen.status;
  }
  // The outlier guard weighs every listing of the answer; the record keeps the first ones.
  const bool weighAll = parts.guards.outlierPercent && info;
  // An answer whose listings did not decode keeps none; the pick's failure says why.
  if (sent && sent->seen.listings) {
    std::vector<model::ListingSeen>& all = sent->seen.listings->first;
    if (weighAll) {
      for (const model::ListingSeen& l : all) found.listingTotals.push_back(l.price + l.shippingFee.value_or(0));
    }
    if (recorded) {
      if (all.size() > kRecordedListings) all.resize(kRecordedListings);
      record.listings = listingsJson(all);
      const int64_t count = sent->seen.listings->count;
      if (info && count > 0) record.chosenPosition = pickedPosition(book.queryIndex, count);
    }
  }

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
  d.decision = decide(book, newPrice, found, parts.guards);
  const Decision& decided = d.decision;
  for (const std::string& note : decided.notes) noteError(record, note);
  record.price = decided.listingPrice;
  record.shippingFee = decided.listingShippingFee;
  record.total = decided.total;
  record.floorApplied = decided.floorApplied;
  if (decided.failure != Decision::Failure::searchFailed) record.finalPrice = decided.finalPrice;
  return d;
}

Stored storeDecision(const PricingParts& parts, const model::GoodsPricing& row, const Decision& d,
                     const std::string& task, model::PricingAttempt& record) {
  // A book that has a price (due for repricing, or requeued) keeps it when this search gives no
  // usable price: it is never replaced by the new price, which is for books without one.
  const bool hasPrice = isUsablePrice(row.storedPrice());
  if (d.failure != Decision::Failure::none) {
    // One more failure, logged with why; the row then waits behind the others, or keeps its price.
    std::string reason = d.failure == Decision::Failure::searchFailed
                             ? "]查询Lorvo失败(fail_count=" + std::to_string(row.failCount + 1) +
                                   "): " + net::logSafe(d.searchError)
                             : "]计算价格无效(final_price=" + formatFixed2(d.finalPrice) +
                                   ", fail_count=" + std::to_string(row.failCount + 1) + ")";
    if (hasPrice) {
      record.keptPrice = row.storedPrice();
      reason += ", 保留价格 " + formatFixed2(row.storedPrice());
    }
    auto marked = parts.goods.MarkFailed(row.id);
    net::logLine(task + reason);
    if (marked) return Stored::failureCounted;
    // The count was not stored: the row stays first in line and is searched again.
    net::logLine(task + "]记录失败次数失败: " + marked.error().message());
    noteError(record, marked.error().message());
    return Stored::storeFailed;
  }
  if (auto st = parts.goods.UpdatePrice(row.id, d.price, d.shippingFee, d.finalPrice); !st) {
    net::logLine(task + "]更新价格失败: " + st.error().message());
    noteError(record, st.error().message());
    return Stored::storeFailed;
  }
  net::logLine(task + "]更新成功: price=" + formatFixed2(d.price) + ", shipping_fee=" + formatFixed2(d.shippingFee));
  // A book priced again (only with repricing on) at the price it had: the shop has it already.
  if (row.storedPrice() != 0 && toHundredths(d.finalPrice) == toHundredths(row.storedPrice())) {
    net::logLine(task + "]价格未变, 不回调: final_price=" + formatFixed2(d.finalPrice));
    return Stored::unchanged;
  }
  return Stored::priced;
}

void noteDelivery(model::PricingAttempt& record, const CallbackReport& report) {
  record.callback = report.callback;
  record.callbackStatus = report.status;
  record.callbackError = report.error;
  record.salePrice = report.salePrice;
  record.cost = report.cost;
}

namespace {

// Says that a price is held, before its record is saved, as every other outcome is logged.
void logHeld(const model::GoodsPricing& row, const Decision& d, const std::string& task) {
  net::logLine(task + "]价格待审核(" + d.hold->reason + "): final_price=" + formatFixed2(d.finalPrice) +
               ", 原价=" + (isUsablePrice(row.storedPrice()) ? formatFixed2(row.storedPrice()) : std::string("无")));
}

// Keeps a held price for the seller's review; false when it could not be kept.
bool holdForReview(const PricingParts& parts, const model::GoodsPricing& row, const Decision& d,
                   const std::string& task, const std::string& startedAt) {
  const PriceHold& hold = *d.hold;
  if (!parts.review) return false;
  auto kept = parts.review->hold({.seq = 0,
                                  .goodsId = row.id,
                                  .attemptId = std::nullopt,
                                  .price = d.price,
                                  .shippingFee = d.shippingFee,
                                  .finalPrice = d.finalPrice,
                                  .storedPrice = hold.storedPrice,
                                  .guard = guardName(hold.guard),
                                  .reason = hold.reason,
                                  .percent = hold.percent,
                                  .limitPercent = hold.limit,
                                  .median = hold.median,
                                  .heldAt = startedAt,
                                  .bookName = {},
                                  .isbn = {},
                                  .outId = {}});
  // Not kept: the book is picked and searched again at a later tick.
  if (!kept) net::logLine(task + "]" + net::logSafe(kept.error().message()));
  return kept.has_value();
}

}  // namespace

namespace {

// A book the pick gave a cycle, with what the cycle read before it.
struct CycleStart {
  repository::GoodsRepository::Pick pick;
  std::optional<model::LorvoConfig> settings;
};

// Reads the settings and picks the next book, passing by `busy`; nullopt (logged) when there is
// nothing to price or either read failed.
std::optional<CycleStart> pickNext(const PricingParts& parts, std::chrono::system_clock::time_point beganAt,
                                   const std::vector<int64_t>& busy) {
  auto settings = parts.settings.GetLorvoConfig();
  if (!settings) {
    net::logLine("获取config数据库数据失败: " + settings.error().message());
    return std::nullopt;
  }
  auto next = parts.goods.nextToPrice(repriceRulesAt(parts.repriceAfterHours, beganAt, parts.repriceDue != nullptr),
                                      busy);
  if (!next) {
    net::logLine("定时任务查询失败: " + net::logSafe(next.error().message()));
    return std::nullopt;
  }
  if (!*next) return std::nullopt;
  return CycleStart{.pick = std::move(**next), .settings = *settings ? std::optional(**settings) : std::nullopt};
}

void priceBook(PricingParts& parts, const CycleStart& start, std::chrono::steady_clock::time_point began,
               std::chrono::system_clock::time_point beganAt);

}  // namespace

void runPricingCycle(PricingParts& parts) {
  // Every token rests: no book is picked, so none is charged a failure nor loses its place.
  if (parts.search.allTokensResting()) return;
  const auto began = parts.clock.now();
  const auto beganAt = parts.records.wallNow();
  auto start = pickNext(parts, beganAt, {});
  if (start) priceBook(parts, *start, began, beganAt);
}

void runPricingCycles(PricingParts& parts) {
  const int64_t n = parts.search.concurrency();
  if (n < 2) return runPricingCycle(parts);
  if (parts.search.allTokensResting()) return;
  const auto began = parts.clock.now();
  const auto beganAt = parts.records.wallNow();
  std::vector<CycleStart> starts;
  std::vector<int64_t> busy;
  while (static_cast<int64_t>(starts.size()) < n && !parts.stop.stop_requested()) {
    auto start = pickNext(parts, beganAt, busy);
    if (!start) break;
    busy.push_back(start->pick.goods.id);
    starts.push_back(std::move(*start));
  }
  if (starts.empty()) return;
  {
    std::vector<std::jthread> others;
    for (size_t i = 1; i < starts.size(); ++i)
      others.emplace_back([&parts, &start = starts[i], began, beganAt] { priceBook(parts, start, began, beganAt); });
    priceBook(parts, starts.front(), began, beganAt);
  }  // the others are joined here: the next tick's picks see none of these books in a cycle
}

namespace {

// Sets when a priced book is searched again, from what this search found (nextReprice).
void noteRepricing(const PricingParts& parts, const model::GoodsPricing& row, const Decision& d, Stored stored,
                   std::chrono::system_clock::time_point beganAt, const std::string& task) {
  const bool hadPrice = isUsablePrice(row.storedPrice());
  const bool floorBound = d.floorApplied.value_or(false) && !d.usedNewPrice;
  RepriceFinding finding = RepriceFinding::failed;
  switch (stored) {
    case Stored::priced:
      finding = !hadPrice ? RepriceFinding::firstPrice : floorBound ? RepriceFinding::floorBound : RepriceFinding::moved;
      break;
    case Stored::unchanged:
      finding = RepriceFinding::unchanged;
      break;
    case Stored::failureCounted:
      // A book without a price waits in the queue; one with a price keeps it and its place.
      if (!hadPrice) return;
      finding = RepriceFinding::failed;
      break;
    case Stored::storeFailed:
      return;
  }
  auto before = parts.repriceDue->unchangedCount(row.id);
  if (!before) {
    net::logLine(task + "]" + net::logSafe(before.error().message()));
    return;
  }
  const RepriceStep step = nextReprice(parts.repriceAfterHours, finding, before->value_or(0));
  if (auto st = parts.repriceDue->setDue(row.id, sqliteTimestampText(beganAt + step.wait), step.unchanged); !st)
    net::logLine(task + "]" + net::logSafe(st.error().message()));
}

void priceBook(PricingParts& parts, const CycleStart& start, std::chrono::steady_clock::time_point began,
               std::chrono::system_clock::time_point beganAt) {
  const auto* next = &start.pick;
  const auto* settings = &start.settings;
  const model::GoodsPricing& row = next->goods;
  const std::string task = "定时任务[" + std::to_string(row.id);

  // The decision record, filled in as the cycle goes and saved once, at the end.
  model::PricingAttempt record;
  record.goodsId = row.id;
  record.startedAt = utcMillisText(beganAt);
  // Search and decide. A priced book is given no new price, so that a failed search keeps its
  // price; nothing saved yet counts as settings of all zeros.
  const double newPrice = *settings && !isUsablePrice(row.storedPrice()) ? (*settings)->NewPrice : 0;
  auto decided = searchAndDecide(parts, parts.search.cycleTurn(), row, newPrice, record);
  // Shutting down, or every token came to rest since the pick: the row waits as it is.
  if (!decided || decided->restingUntil) return;
  const Decision& d = decided->decision;
  // With refused tokens resting, a refusal is the token's doing, not the book's: no failure is
  // counted and no fallback price stored, and the book keeps its place for a token the marketplace
  // takes. The record says what happened.
  if (d.refused && parts.search.restsTokens()) {
    net::logLine(task + "]token被拒, 不计失败: " + net::logSafe(d.notes.empty() ? d.searchError : d.notes.front()));
    record.outcome = model::outcome::kRefused;
    record.finalPrice = std::nullopt;
    parts.records.save(task + "]", record, began);
    return;
  }
  if (next->requeued) {
    // Left in place, the request would have the book searched at every tick.
    if (auto st = parts.goods.clearRequeue(row.id); !st) net::logLine(task + "]" + net::logSafe(st.error().message()));
  }

  // Store, or hold for the seller's review.
  const bool held = d.hold && d.failure == Decision::Failure::none;
  const Stored stored = held ? Stored::unchanged : storeDecision(parts, row, d, task, record);
  if (parts.repriceDue && !held) noteRepricing(parts, row, d, stored, beganAt, task);
  record.outcome = outcomeOf(d, stored == Stored::storeFailed, decided->noToken);
  if (held) record.holdReason = d.hold->reason;
  if (!held && stored == Stored::unchanged) record.callback = model::callback::kUnchanged;

  // Deliver, and save the record once with what the delivery knows by then.
  const std::string who = task + "]";
  if (stored != Stored::priced) {
    // A held price is kept before its record is saved, and logged as every outcome is: whoever reads
    // the record finds the proposal and the log line.
    bool kept = false;
    if (held) {
      logHeld(row, d, task);
      kept = holdForReview(parts, row, d, task, record.startedAt);
    }
    const auto recordId = parts.records.save(who, record, began);
    if (kept && recordId) {
      if (auto st = parts.review->noteRecord(row.id, *recordId); !st)
        net::logLine(task + "]" + net::logSafe(st.error().message()));
    }
    return;
  }
  const CallbackValues values{.productID = row.outId,
                              .userID = row.userId,
                              .salePrice = toHundredths(d.finalPrice),
                              .cost = toHundredths(row.leastShipping())};
  parts.delivery.deliver(row.id, values, [&](const CallbackReport& report) {
    noteDelivery(record, report);
    return parts.records.save(who, record, began);
  });
}

}  // namespace

}  // namespace pricing::service
