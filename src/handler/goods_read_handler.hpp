#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "model/pricing_attempt.hpp"
#include "model/book.hpp"
#include "net/form.hpp"
#include "net/http_message.hpp"
#include "repository/attempt_repository.hpp"
#include "repository/goods_repository.hpp"
#include "repository/reprice_due_repository.hpp"

namespace pricing::handler {

// How many decision records the detail read gives, newest first: as many as a book keeps, as long
// as they take at most kDetailRecordBytes of the answer (each record is bounded, see
// model::kRecordTextBytes); the older ones are paged with `before`.
inline constexpr int64_t kDetailRecords = 200;
inline constexpr size_t kDetailRecordBytes = 2 * 1024 * 1024;

// The reads of a book beyond the nine routes; a thin layer over the repositories. Holds no state
// of its own.
class GoodsReadHandler {
 public:
  // dues, set with reprice_adaptive: the detail's goods and each list item add "nextDueAt".
  GoodsReadHandler(const repository::GoodsRepository& goods, const repository::AttemptRepository& attempts,
                   const repository::RepriceDueRepository* dues = nullptr)
      : goods_(goods), attempts_(attempts), dues_(dues) {}

  // GET /api/goods/detail?id=N&limit=L&before=R: the row and its decision records, newest first
  // (at most L, 200 by default and at most, and at most kDetailRecordBytes of them; with `before`,
  // only records with a smaller id).
  // {"code":200,"message":"success","data":{"goods":{...},"records":[...],"next":R or null}}: next
  // is the `before` of the older records, null when none is left. Code 400 for a missing or
  // malformed id ("id: ..."), limit or before, 404 for an id without a row, 405 for another method,
  // 500 when the database fails. Always status 200, as the other envelopes.
  void goodsDetail(const net::Request& req, net::Response& res) const;
  // GET /api/goods/list?status=waiting|priced|failing|held|paused|unsynced|due|all&q=TEXT&limit=N&after=ID:
  // the stock, newest first. data: {"items":[{...row fields..., "lowestListing", "followedListing",
  // "gap", "shopSync" (see repository::Competition; null when no record said), "status",
  // "lastRecord":{startedAt, outcome, finalPrice, error, callback} or null}], "next": the id to
  // send as `after` for the next page, or null at the end, "total": the count for the filter}.
  // With sort=price|gap|updated|failures (a leading - for high to low) the pages go by offset=N
  // instead: "next" is null and "nextOffset" the offset of the next page (null at the end). limit 1
  // to 500 (default 50); a bad parameter gets code 400 naming it.
  void goodsList(const net::Request& req, net::Response& res) const;
  // GET /api/records?limit=N&after=ID&before=ID: the newest decision records across the stock,
  // previews left out, newest first. data: {"items":[{...the record as the detail gives it...,
  // "bookName": its book's title, cut to 200 characters with "…", or null when the book is gone}],
  // "next": the id to send as `before` for the older ones (with the same `after`), or null when
  // none is left}. after: only ids above it (what came since); before: only ids below it (paging
  // back). limit from 1 (default 20; more than 200 gives 200); a bad parameter gets code 400 naming
  // it.
  void newestRecords(const net::Request& req, net::Response& res) const;

 private:
  const repository::GoodsRepository& goods_;
  const repository::AttemptRepository& attempts_;
  const repository::RepriceDueRepository* dues_;
};

// One decision record as the detail answer gives it.
std::string attemptJson(const model::PricingAttempt& record);
// The stock filter of a list or export request: `status` (see stockStatusNamed; default all) and
// `q`, a parameter given empty counting as absent. Fails with the message naming the bad
// parameter ("status: one of waiting, priced, failing, held, paused, all").
Result<repository::StockFilter> stockFilterParameters(const net::FormValues& query);
// A status of the stock filter by its name (waiting, priced, failing, held, paused, all); the
// error names the member "status".
Result<repository::StockFilter::Status> stockStatusNamed(std::string_view name);

// The data member of the detail answer: {"goods":{...},"records":[...]}, lowerCamel members in the
// columns' order, amounts without a JSON form (infinite) as null, listings as an array (null when
// the stored text is not one).
std::string goodsDetailJson(const model::Book& goods, const std::vector<model::PricingAttempt>& records);

}  // namespace pricing::handler
