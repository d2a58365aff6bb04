/*
 * Gathers the facts behind the attention list by reading the pricing records, the token table and
 * the book queue, and writes nothing. Each public method stands alone: it runs its statements on
 * the shared database, folds the rows into a result through a callback, and hands any read error
 * to one wrapper. The two methods that measure a run of failures depend on rows arriving newest
 * first. Those that look at recent callbacks or price moves share one range condition, which
 * bounds how much history they read.
 */
#include "repository/attention_repository.hpp"

#include <string_view>

#include "database/schema.hpp"
#include "model/pricing_attempt.hpp"

namespace pricing::repository {

namespace {

Error failed(const Error& cause) { return Error::wrap("查询待处理事项失败", cause); }

// A NULL column gives an empty optional instead of an error, so a record without a message or
// start time does not fail the whole list.
Result<std::optional<std::string>> optionalText(const database::Row& row, int col) {
  if (row.isNull(col)) return std::optional<std::string>{};
  auto v = row.text(col);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::string>(std::move(*v));
}

// The newest records, as a range of the primary key: at most kAttentionRecentRecords rows. The
// other terms of a statement over them are written +column, so that no index on those columns (which
// would cover a million records) is chosen over the range.
const std::string& recentRecords() {
  // With 5000 as the highest id this reads id > 4000, so ids 4001 to 5000. Removed records and
  // previews use up places in the range, so fewer rows may come back. On an empty table IFNULL
  // makes the maximum 0 and nothing matches.
  static const std::string where = "id > (SELECT IFNULL(MAX(id), 0) FROM pricing_attempt) - " +
                                   std::to_string(kAttentionRecentRecords) + " AND +preview = 0";
  return where;
}

}  // namespace

Result<std::vector<TokenRefusals>> AttentionRepository::enabledTokens() const {
  std::vector<TokenRefusals> tokens;
  auto st = db_.query("SELECT id, username FROM lorvo_token WHERE is_enable = 1 ORDER BY id", {},
                      [&](const database::Row& row) -> Status {
                        auto id = row.int64(0);
                        if (!id) return std::unexpected(id.error());
                        TokenRefusals t;
                        t.id = *id;
                        // A token without a username stays in the list with an empty name.
                        if (!row.isNull(1)) {
                          auto name = row.text(1);
                          if (!name) return std::unexpected(name.error());
                          t.username = std::move(*name);
                        }
                        tokens.push_back(std::move(t));
                        return {};
                      });
  if (!st) return std::unexpected(failed(st.error()));
  for (TokenRefusals& t : tokens) {
    // The token's newest records, newest first, through its index; the run of refusals ends at the
    // first record that was not refused.
    bool streak = true;
    // The comparison yields 1 for a refusal, 0 for another failure and NULL when search_failure is
    // NULL. The limit also caps refusedInARow at 20, so 20 can mean a longer run.
    st = db_.query(
        "SELECT started_at, search_failure = 'refused', market_message FROM pricing_attempt "
        "WHERE token_id = ? AND preview = 0 ORDER BY id DESC LIMIT 20",
        {t.id}, [&](const database::Row& row) -> Status {
          // Rows after the end of the run still arrive here. They are passed over with success,
          // because an error would fail the whole query.
          if (!streak) return {};
          // NULL means the search recorded no failure, so it counts as not refused and ends the
          // run.
          auto refused = row.isNull(1) ? Result<int64_t>(0) : row.int64(1);
          if (!refused) return std::unexpected(refused.error());
          if (*refused == 0) {
            streak = false;
            return {};
          }
          auto at = optionalText(row, 0);
          if (!at) return std::unexpected(at.error());
          // Only the first row counted, the newest refusal, supplies the message; older ones leave
          // it alone.
          if (t.refusedInARow++ == 0) {
            auto message = optionalText(row, 2);
            if (!message) return std::unexpected(message.error());
            t.message = std::move(*message);
          }
          // Overwritten by each older refusal, so it ends at the start of the run. Refusals at
          // 10:20, 10:10 and 10:00 after a success at 09:50 give a count of 3, the message from
          // 10:20 and since 10:00.
          t.since = std::move(*at);
          return {};
        });
    if (!st) return std::unexpected(failed(st.error()));
  }
  return tokens;
}

// Records in other callback states are filtered out in the SQL, so they neither lengthen nor break
// the run. The limit caps failedInARow at inARow: a caller that gets that number back knows the
// run is at least that long.
Result<ShopAnswers> AttentionRepository::shopAnswers(int64_t inARow) const {
  ShopAnswers answers;
  bool streak = true;
  auto st = db_.query(
      "SELECT started_at, callback, callback_status, callback_error FROM pricing_attempt WHERE " + recentRecords() +
          " AND +callback IN ('sent', 'failed', 'given_up') ORDER BY id DESC LIMIT ?",
      {inARow}, [&](const database::Row& row) -> Status {
        auto callback = row.text(1);
        if (!callback) return std::unexpected(callback.error());
        if (!streak || *callback == model::callback::kSent) {
          streak = false;
          return {};
        }
        auto at = optionalText(row, 0);
        if (!at) return std::unexpected(at.error());
        // Status and error come from the newest failure only. A NULL status leaves lastStatus
        // empty, while since below moves back to the oldest failure counted.
        if (answers.failedInARow++ == 0) {
          if (!row.isNull(2)) {
            auto status = row.int64(2);
            if (!status) return std::unexpected(status.error());
            answers.lastStatus = *status;
          }
          auto error = optionalText(row, 3);
          if (!error) return std::unexpected(error.error());
          answers.lastError = std::move(*error);
        }
        answers.since = std::move(*at);
        return {};
      });
  if (!st) return std::unexpected(failed(st.error()));
  // Counted separately because the run above stops at the first success and at inARow rows. This
  // takes in given-up callbacks anywhere in the recent range, even those followed by a success.
  st = db_.query("SELECT COUNT(*) FROM pricing_attempt WHERE " + recentRecords() + " AND +callback = 'given_up'", {},
                 [&](const database::Row& row) -> Status {
                   auto n = row.int64(0);
                   if (!n) return std::unexpected(n.error());
                   answers.givenUp = *n;
                   return {};
                 });
  if (!st) return std::unexpected(failed(st.error()));
  return answers;
}

// The shared waiting condition has to stay in the statement: SQLite uses a partial index only when
// the query holds the index's own condition.
Result<int64_t> AttentionRepository::booksFailing(int64_t failures) const {
  // A range of the queue's index (waiting books by fail_count).
  auto n = db_.queryInteger(std::string("SELECT COUNT(*) FROM goods_pricing WHERE ") + database::GoodsRow::waiting +
                                " AND fail_count >= ?",
                            {failures});
  if (!n) return std::unexpected(failed(n.error()));
  return n;
}

// The test multiplies instead of dividing: with percent 20 and an earlier price of 50, a move to
// 61 counts (1100 > 1000) but one to 60 does not (1000 > 1000 is false). The earlier price must be
// above 0, which keeps the division in the sort valid, and may lie outside the recent range. The
// since test applies after the newest record is chosen, so a book whose newest one is too old
// drops out instead of falling back to another.
Result<std::vector<PriceMove>> AttentionRepository::largeMoves(const std::string& since, double percent,
                                                                int64_t limit) const {
  // Each book's newest record among the recent ones that stored a price, against the price its
  // record before stored (walking back through the book's own index range).
  // The recent records are set apart first: grouped in place, the grouping would walk the whole
  // index of records by book.
  static const std::string sql =
      "WITH recent AS MATERIALIZED (SELECT id, goods_id FROM pricing_attempt WHERE " + recentRecords() +
      " AND +outcome IN ('priced', 'fallback') AND +goods_id IS NOT NULL) "
      "SELECT goods_id, IFNULL((SELECT book_name FROM goods_pricing WHERE goods_pricing.id = m.goods_id), ''), "
      "before, final_price, started_at FROM ("
      "SELECT a.goods_id, a.final_price, a.started_at, (SELECT p.final_price FROM pricing_attempt p WHERE "
      "p.goods_id = a.goods_id AND p.id < a.id AND p.outcome IN ('priced', 'fallback') AND p.final_price > 0 "
      "ORDER BY p.id DESC LIMIT 1) AS before FROM pricing_attempt a WHERE a.id IN (SELECT MAX(id) FROM recent "
      "GROUP BY goods_id) AND a.started_at >= ?1 AND a.final_price > 0) m "
      "WHERE before IS NOT NULL AND abs(final_price - before) * 100 > ?2 * before "
      "ORDER BY abs(final_price - before) / before DESC LIMIT ?3";
  std::vector<PriceMove> moves;
  auto st = db_.query(sql, {std::string_view(since), percent, limit}, [&](const database::Row& row) -> Status {
    PriceMove m;
    // No column can be NULL here: the statement filters the ids and prices, replaces a missing
    // title with an empty text, and a NULL start time fails the since comparison. Plain reads are
    // therefore enough.
    auto id = row.int64(0);
    auto name = row.text(1);
    auto from = row.real(2);
    auto to = row.real(3);
    auto at = row.text(4);
    if (!id) return std::unexpected(id.error());
    if (!name) return std::unexpected(name.error());
    if (!from) return std::unexpected(from.error());
    if (!to) return std::unexpected(to.error());
    if (!at) return std::unexpected(at.error());
    moves.push_back({*id, std::move(*name), *from, *to, std::move(*at)});
    return {};
  });
  if (!st) return std::unexpected(failed(st.error()));
  return moves;
}

// The newest callback of each book is picked first and tested for failure afterwards, so a later
// success clears an earlier failure. A book that failed in record 4100 and was sent in 4200 is not
// listed; the other way round it is. Filtering on failure before the grouping would list both. The
// order is by record id, not by book id.
Result<std::vector<int64_t>> AttentionRepository::undelivered(int64_t limit) const {
  static const std::string sql =
      "WITH recent AS MATERIALIZED (SELECT id, goods_id, callback FROM pricing_attempt WHERE " + recentRecords() +
      " AND +callback IN ('sent', 'failed', 'given_up') AND +goods_id IS NOT NULL) "
      "SELECT goods_id FROM recent WHERE id IN (SELECT MAX(id) FROM recent GROUP BY goods_id) "
      "AND callback IN ('failed', 'given_up') ORDER BY id LIMIT ?";
  std::vector<int64_t> ids;
  auto st = db_.query(sql, {limit}, [&](const database::Row& row) -> Status {
    auto id = row.int64(0);
    if (!id) return std::unexpected(id.error());
    ids.push_back(*id);
    return {};
  });
  if (!st) return std::unexpected(failed(st.error()));
  return ids;
}

Result<std::optional<std::string>> AttentionRepository::storeFailedSince(const std::string& since) const {
  std::optional<std::string> at;
  auto st = db_.query(
      "SELECT MAX(started_at) FROM pricing_attempt WHERE preview = 0 AND outcome = 'store_failed' AND started_at >= ?",
      {std::string_view(since)}, [&](const database::Row& row) -> Status {
        // MAX without GROUP BY gives one row even when nothing matches, holding NULL, which
        // becomes the empty result that means no such failure.
        auto v = optionalText(row, 0);
        if (!v) return std::unexpected(v.error());
        at = std::move(*v);
        return {};
      });
  if (!st) return std::unexpected(failed(st.error()));
  return at;
}

}  // namespace pricing::repository
