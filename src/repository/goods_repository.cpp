#include "repository/goods_repository.hpp"

#include <limits>
#include <optional>

#include "common/utf8.hpp"
#include "database/db.hpp"
#include "database/goods_states.hpp"
#include "repository/book_row.hpp"
#include "repository/stock_actions.hpp"

namespace pricing::repository {

namespace {

// The states of a book (database/goods_states.hpp). Waiting is also the WHERE of the queue index,
// priced that of the repricing index, through which the cycle picks and the waiting and failing
// books are counted: SQLite uses those indexes only for statements that hold these conditions.
using database::GoodsRow;

}  // namespace

void GoodsRepository::Insert(std::string_view isbn, std::string_view bookName, std::string_view author,
                             std::string_view publishing, std::string_view outID, std::string_view quality,
                             std::string_view userID, int64_t queryIndex, double placeholderDownPrice,
                             double minShippingFee, double minPrice,
                             std::function<void(Result<int64_t>)> done) const {
  // queryIndex is bound before userID: the statement's column order, not the parameter order.
  // Registrations arrive many at a time; they share commits (each still answered only once its
  // row is on disk).
  db_.execGrouped(
      kInsertBook,
      {isbn, bookName, author, publishing, outID, quality, queryIndex, userID, placeholderDownPrice, minShippingFee,
       minPrice},
      [done = std::move(done)](Result<database::ExecResult> r) {
        if (!r) return done(fail("插入记录失败", r.error()));
        done(r->lastInsertId);
      });
}

Status GoodsRepository::UpdatePrice(int64_t id, double price, double shippingFee, double finalPrice) const {
  auto r = db_.exec(
      "UPDATE goods_pricing SET price = ?, shipping_fee = ?,final_price = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
      {price, shippingFee, finalPrice, id});
  if (!r) return fail("更新价格失败", r.error());
  return {};
}

Status GoodsRepository::MarkFailed(int64_t id) const {
  auto r = db_.exec(
      "UPDATE goods_pricing SET fail_count = fail_count + 1, updated_at = CURRENT_TIMESTAMP WHERE id = ?", {id});
  if (!r) return fail("更新失败次数失败", r.error());
  return {};
}

namespace {

// The number a COUNT(*) statement gives.
Result<int64_t> countRows(database::Database& db, const std::string& sql,
                          std::initializer_list<database::Value> args) {
  auto n = db.queryInteger(sql, args);
  if (!n) return fail("查询记录失败", n.error());
  return n;
}

// The row a pick statement gives, if any.
Result<std::optional<model::GoodsPricing>> pickOne(database::Database& db, const std::string& sql) {
  std::optional<model::GoodsPricing> found;
  auto st = db.query(sql, {}, [&](const database::Row& row) -> Status {
    auto g = readBook(row, BookColumns::picked);
    if (!g) return std::unexpected(g.error());
    found = std::move(*g);
    return {};
  });
  if (!st) return fail("查询记录失败", st.error());
  return found;
}

}  // namespace

Result<std::optional<model::GoodsPricing>> GoodsRepository::GetAllOrderByUpdatedAt() const {
  // The first entry of the queue's index (the same condition, or SQLite would not use it).
  static const std::string sql = std::string("SELECT ") + kPickColumns + " FROM goods_pricing WHERE " +
                                 GoodsRow::waiting + " ORDER BY fail_count ASC, updated_at DESC LIMIT 1";
  return pickOne(db_, sql);
}

namespace {

// The waiting rows that a cycle may take under repricing rules (?2: now, ?3: the longest rest): a
// row that failed k times rests min(2^k minutes, ?3) after its last failure, which set updated_at.
// The shift stops at 2^40 minutes, far beyond any rest, before it could overflow.
constexpr const char* kPickable =
    "(fail_count <= 0 OR updated_at <= datetime(?2, '-' || MIN((1 << MIN(fail_count, 40)) * 60, ?3) || ' seconds'))";

// The requeued book asked for first, if any (due 0).
std::string requeuedPick(const std::string& exclusion) {
  return std::string("SELECT * FROM (SELECT ") + kPickColumns +
         ", final_price, 0 AS due FROM goods_requeue JOIN goods_pricing ON "
         "goods_pricing.id = goods_requeue.goods_id WHERE 1" + exclusion + " ORDER BY goods_requeue.seq LIMIT 1)";
}

// The priced book due first (due 2): the oldest price stored before the cutoff ?1 (the partial
// index on updated_at of priced rows), or with adaptive repricing the book whose own due time
// (goods_reprice_due, through its index) is oldest and not after ?2.
std::string duePick(bool adaptive, const std::string& exclusion) {
  if (!adaptive)
    return std::string("SELECT ") + kPickColumns + ", final_price, 2 AS due FROM goods_pricing WHERE " +
           GoodsRow::priced.c_str() + exclusion + " AND updated_at < ?1 ORDER BY updated_at ASC LIMIT 1";
  return std::string("SELECT ") + kPickColumns +
         ", final_price, 2 AS due FROM goods_reprice_due JOIN goods_pricing ON goods_pricing.id = "
         "goods_reprice_due.goods_id WHERE goods_reprice_due.due_at <= ?2 AND " + GoodsRow::priced.c_str() + exclusion +
         " ORDER BY goods_reprice_due.due_at ASC LIMIT 1";
}

Result<std::optional<GoodsRepository::Pick>> pickWithRequeue(database::Database& db, const std::string& sql,
                                                             std::initializer_list<database::Value> args) {
  std::optional<GoodsRepository::Pick> found;
  auto st = db.query(sql, args, [&](const database::Row& row) -> Status {
    auto g = readBook(row, BookColumns::pickedWithPrice);
    if (!g) return std::unexpected(g.error());
    auto due = row.int64(16);
    if (!due) return std::unexpected(due.error());
    found = GoodsRepository::Pick{.goods = std::move(*g), .requeued = *due == 0};
    return {};
  });
  if (!st) return fail("查询记录失败", st.error());
  return found;
}

}  // namespace

Result<std::optional<GoodsRepository::Pick>> GoodsRepository::nextToPrice(
    const std::optional<RepriceRules>& rules, const std::vector<int64_t>& busy) const {
  // The books other cycles hold now: a few ids, one array bound after the rules' values.
  std::string busyIds;
  for (int64_t id : busy) {
    busyIds.push_back(busyIds.empty() ? '[' : ',');
    busyIds.append(std::to_string(id));
  }
  if (!busyIds.empty()) busyIds += "]";
  const std::string exclusion =
      busyIds.empty() ? pickExclusion_
                      : pickExclusion_ + " AND goods_pricing.id NOT IN (SELECT value FROM json_each(?" +
                            (rules ? "4" : "1") + "))";
  // One statement: a requeued book, else the row the queue gives first (for each, the first entry
  // of its index), else, with the rules, the priced row with the oldest price stored before the
  // cutoff (the partial index on updated_at of priced rows finds it).
  if (!rules) {
    const std::string sql = requeuedPick(exclusion) + " UNION ALL SELECT * FROM (SELECT " + kPickColumns +
                                   ", final_price, 1 AS due FROM goods_pricing WHERE " + GoodsRow::waiting +
                                   exclusion + " ORDER BY fail_count ASC, updated_at DESC LIMIT 1) ORDER BY due LIMIT 1";
    if (!busyIds.empty()) return pickWithRequeue(db_, sql, {std::string_view(busyIds)});
    return pickWithRequeue(db_, sql, {});
  }
  // The waiting row under the rules: within each failure count (a range of the queue's index),
  // the most recently updated row whose rest is over is one seek to the rest's end; the counts are
  // walked from the fewest up, a seek each. A single pass over the index would read every resting
  // row at every tick (some 100 ms for 70,000 of them).
  const std::string sql =
      requeuedPick(exclusion) + " UNION ALL SELECT * FROM (SELECT " + kPickColumns +
      ", final_price, 1 AS due FROM goods_pricing WHERE id = ("
      "WITH RECURSIVE level(k) AS (SELECT MIN(fail_count) FROM goods_pricing WHERE " + GoodsRow::waiting +
      " UNION ALL SELECT (SELECT MIN(fail_count) FROM goods_pricing WHERE " + GoodsRow::waiting +
      " AND fail_count > level.k) FROM level WHERE level.k IS NOT NULL) "
      "SELECT (SELECT id FROM goods_pricing WHERE " + GoodsRow::waiting + exclusion +
      " AND fail_count = level.k AND updated_at <= "
      "CASE WHEN level.k <= 0 THEN '9999-12-31 23:59:59' ELSE datetime(?2, '-' || MIN((1 << MIN(level.k, 40)) * 60, ?3) "
      "|| ' seconds') END ORDER BY updated_at DESC LIMIT 1) AS pick FROM level WHERE pick IS NOT NULL "
      "ORDER BY level.k LIMIT 1)) "
      "UNION ALL SELECT * FROM (" + duePick(rules->adaptive, exclusion) + ") ORDER BY due LIMIT 1";
  if (!busyIds.empty())
    return pickWithRequeue(db_, sql,
                           {std::string_view(rules->before), std::string_view(rules->now), rules->restCapSeconds,
                            std::string_view(busyIds)});
  return pickWithRequeue(db_, sql,
                         {std::string_view(rules->before), std::string_view(rules->now), rules->restCapSeconds});
}

Result<int64_t> GoodsRepository::countDueForRepricing(const std::string& repriceBefore) const {
  static const std::string sql =
      std::string("SELECT COUNT(*) FROM goods_pricing WHERE ") + GoodsRow::priced + " AND updated_at < ?1 AND NOT " +
      kPausedCondition;
  return countRows(db_, sql, {std::string_view(repriceBefore)});
}

Result<int64_t> GoodsRepository::countDueAdaptive(const std::string& now) const {
  static const std::string sql =
      std::string("SELECT COUNT(*) FROM goods_reprice_due JOIN goods_pricing ON goods_pricing.id = "
                  "goods_reprice_due.goods_id WHERE goods_reprice_due.due_at <= ?1 AND ") +
      GoodsRow::priced.c_str() + " AND NOT " + kPausedCondition;
  return countRows(db_, sql, {std::string_view(now)});
}

Result<int64_t> GoodsRepository::countPickableWaiting(const RepriceRules& rules) const {
  // ?1 (the cutoff) is bound but not used: kPickable's numbering is nextToPrice's.
  static const std::string sql = std::string("SELECT COUNT(*) FROM goods_pricing WHERE ") + GoodsRow::waiting +
                                 " AND " + kPickable + " AND NOT " + kPausedCondition;
  return countRows(db_, sql,
                   {std::string_view(rules.before), std::string_view(rules.now), rules.restCapSeconds});
}

Result<int64_t> GoodsRepository::countRequeued() const {
  static const std::string sql = std::string("SELECT COUNT(*) FROM goods_requeue JOIN goods_pricing ON ") +
                                 "goods_pricing.id = goods_requeue.goods_id WHERE " + GoodsRow::priced + " AND NOT " +
                                 kPausedCondition;
  return countRows(db_, sql, {});
}

Result<int64_t> GoodsRepository::countPausedWaiting() const {
  // Read from the paused entries, a seek each: a few books, not the stock.
  static const std::string sql =
      std::string("SELECT COUNT(*) FROM goods_pricing WHERE ") + kPausedCondition + " AND " + GoodsRow::waiting;
  return countRows(db_, sql, {});
}

Result<bool> GoodsRepository::Requeue(int64_t id) const {
  // A second request for the same book keeps the first one's place.
  auto r = db_.exec("INSERT OR IGNORE INTO goods_requeue (goods_id) SELECT id FROM goods_pricing WHERE id = ?", {id});
  if (!r) return fail("重新排队失败", r.error());
  if (r->changes > 0) return true;
  auto known = db_.queryInteger("SELECT COUNT(*) FROM goods_pricing WHERE id = ?", {id});
  if (!known) return fail("重新排队失败", known.error());
  return *known > 0;
}

Status GoodsRepository::clearRequeue(int64_t id) const {
  auto r = db_.exec("DELETE FROM goods_requeue WHERE goods_id = ?", {id});
  if (!r) return fail("重新排队失败", r.error());
  return {};
}

namespace {

// The books whose shop has not got the current price, read from the partial index of them.
constexpr const char* kUnsyncedCondition =
    "goods_pricing.id IN (SELECT goods_id FROM goods_competition WHERE sync IN ('failed', 'pending', 'given_up'))";

// A due book: priced, not paused, its price older than the cutoff. The cutoff is the service's own
// timestamp text; its quotes are doubled all the same, as any literal's.
std::string dueCondition(const std::optional<std::string>& before) {
  if (!before) return "0";
  std::string literal = "'";
  for (char c : *before) {
    if (c == '\'') literal += '\'';
    literal += c;
  }
  literal += '\'';
  return std::string("(") + GoodsRow::priced.c_str() + " AND updated_at < " + literal + " AND NOT " + kPausedCondition + ")";
}

// Statuses whose books are few or found through an index of their own: their total is a count of
// the rows the condition takes, not a column of goods_stock_count.
bool countedByCondition(StockFilter::Status status) {
  using S = StockFilter::Status;
  return status == S::held || status == S::paused || status == S::unsynced || status == S::due;
}

// The list's total without a search: a column of the one row that triggers keep (see the schema),
// priced being exactly "not waiting".
const char* countSql(StockFilter::Status status) {
  switch (status) {
    case StockFilter::Status::waiting: return "SELECT waiting FROM goods_stock_count WHERE id = 1";
    case StockFilter::Status::priced: return "SELECT total - waiting FROM goods_stock_count WHERE id = 1";
    case StockFilter::Status::failing: return "SELECT failing FROM goods_stock_count WHERE id = 1";
    case StockFilter::Status::held:  // counted by countStock itself
    case StockFilter::Status::paused:
    case StockFilter::Status::unsynced:
    case StockFilter::Status::due:
    case StockFilter::Status::all: break;
  }
  return "SELECT total FROM goods_stock_count WHERE id = 1";
}

// The search text (?1) matches an ISBN or out_id whole, or any part of a title, author, publisher,
// ISBN or out_id, ASCII letters in either case (instr: no pattern characters to escape).
constexpr const char* kTextsHold =
    "(instr(lower(book_name), lower(?1)) > 0 OR instr(lower(author), lower(?1)) > 0 OR "
    "instr(lower(publishing), lower(?1)) > 0 OR instr(lower(isbn), lower(?1)) > 0 OR "
    "instr(lower(out_id), lower(?1)) > 0)";
const std::string kSearchCondition = std::string("(isbn = ?1 OR out_id = ?1 OR ") + kTextsHold + ")";

// The ids of the same books, found through indexes instead of a scan of every row: the text index
// of runs of three characters, where the text as one quoted phrase (bound at ?phraseParam) finds
// every indexed book with a text that holds it (an ISBN or out_id equal to it among them), and the
// books registered since the index was last brought up to date, read by id; with beforeParam, only
// the ids under that one. The index holds no book beyond its mark, so the two parts never share
// an id: UNION ALL, without the sort that would find the same id twice (a publisher found in one
// book in nine took 5 ms to count with it, 1 ms without).
std::string candidateIds(int phraseParam, std::optional<int> beforeParam) {
  const std::string below = beforeParam ? " AND id < ?" + std::to_string(*beforeParam) : "";
  const std::string rowidBelow = beforeParam ? " AND rowid < ?" + std::to_string(*beforeParam) : "";
  return "SELECT rowid FROM goods_title_search WHERE goods_title_search MATCH ?" + std::to_string(phraseParam) +
         rowidBelow + " UNION ALL SELECT id FROM goods_pricing WHERE id > (SELECT through FROM goods_title_search_mark)" +
         below + " AND " + kTextsHold;
}

// Whether the indexes can find a text's books: a title index entry is three characters, and its
// query text ends at a NUL byte; UTF-8 that is not well formed is cut into characters otherwise
// than instr does. Other texts are searched by the scan.
bool searchUsesIndexes(std::string_view q) {
  size_t characters = 0;
  for (size_t i = 0; i < q.size(); ++characters) {
    const size_t len = utf8SequenceLength(q, i);
    if (len == 0 || q[i] == '\0') return false;
    i += len;
  }
  return characters >= 3;
}

// The search text as one phrase of the title index: quoted, its quotes doubled.
std::string titlePhrase(std::string_view q) {
  std::string phrase = "\"";
  for (char c : q) {
    if (c == '"') phrase += '"';
    phrase += c;
  }
  phrase += '"';
  return phrase;
}

}  // namespace

// Fixed texts and the service's own timestamp only, never outside input (the search text is a
// bound value).
std::string GoodsRepository::statusCondition(const StockFilter& filter) const {
  switch (filter.status) {
    case StockFilter::Status::held: return heldCondition_;
    case StockFilter::Status::paused: return kPausedCondition;
    case StockFilter::Status::waiting: return GoodsRow::waiting.c_str();
    case StockFilter::Status::priced: return GoodsRow::priced.c_str();
    case StockFilter::Status::failing: return GoodsRow::failing.c_str();
    case StockFilter::Status::unsynced: return kUnsyncedCondition;
    case StockFilter::Status::due: return dueCondition(dueCutoff_ ? dueCutoff_() : std::nullopt);
    case StockFilter::Status::all: break;
  }
  return "1";
}

Result<std::optional<model::Book>> GoodsRepository::findById(int64_t id) const {
  std::optional<model::Book> found;
  auto st = db_.query(std::string("SELECT ") + kStoredColumns + heldCondition_ + ", " + kPausedCondition +
                          " FROM goods_pricing WHERE id = ?", {id},
                      [&](const database::Row& row) -> Status {
                        auto g = readBook(row, BookColumns::stored);
                        if (!g) return std::unexpected(g.error());
                        found = std::move(*g);
                        return {};
                      });
  if (!st) return fail("查询记录失败", st.error());
  return found;
}

Status GoodsRepository::stockPage(const StockFilter& filter, int64_t limit, std::optional<int64_t> beforeId,
                                  std::string_view moreColumns, const database::Database::RowFn& onRow) const {
  const int64_t before = beforeId.value_or(std::numeric_limits<int64_t>::max());
  std::string sql = std::string("SELECT ") + kStoredColumns + heldCondition_ + ", " + kPausedCondition +
                    std::string(moreColumns) + " FROM goods_pricing WHERE " +
                    statusCondition(filter);
  if (filter.q.empty()) {
    sql += " AND id < ?1 ORDER BY id DESC LIMIT ?2";
    return db_.query(sql, {before, limit}, onRow);
  }
  if (searchUsesIndexes(filter.q)) {
    sql += " AND id IN (" + candidateIds(4, 2) + ") ORDER BY id DESC LIMIT ?3";
    return db_.query(sql, {std::string_view(filter.q), before, limit, titlePhrase(filter.q)}, onRow);
  }
  sql += " AND " + kSearchCondition + " AND id < ?2 ORDER BY id DESC LIMIT ?3";
  return db_.query(sql, {std::string_view(filter.q), before, limit}, onRow);
}

namespace {

// The sort key of a sorted page; 0 as a final price counts as none, as in the states.
std::string sortKey(StockSort::By by) {
  switch (by) {
    case StockSort::By::gap:
      return "(NULLIF(final_price, 0) - (SELECT lowest FROM goods_competition WHERE goods_id = goods_pricing.id))";
    case StockSort::By::updated: return "updated_at";
    case StockSort::By::failures: return "fail_count";
    case StockSort::By::price: break;
  }
  return "NULLIF(final_price, 0)";
}

}  // namespace

Result<std::vector<model::Book>> GoodsRepository::listStockSorted(const StockFilter& filter, const StockSort& sort,
                                                                  int64_t limit, int64_t offset) const {
  // Every book the filter takes is sorted, in a statement that picks the page's ids; the page's
  // rows are then read by id and put in the same order. Without a search or an update time to
  // read, the ids are sorted from the small status index (id, final price, failures), with the
  // competition joined for the gap, instead of the rows: half the time for the price (13 against
  // 26 ms over 100,000 books), a fifth for the gap.
  // The waiting and failing books have the queue's index (failures first) of their own.
  using S = StockFilter::Status;
  const bool fromStatusIndex = filter.q.empty() && sort.by != StockSort::By::updated && filter.status != S::due &&
                               filter.status != S::waiting && filter.status != S::failing;
  const std::string outerKey = sortKey(sort.by);
  const std::string innerKey = sort.by == StockSort::By::gap
                                   ? "(NULLIF(final_price, 0) - goods_competition.lowest)"
                                   : outerKey;
  auto order = [&](const std::string& key) {
    return " ORDER BY " + key + " IS NULL, " + key + (sort.descending ? " DESC" : " ASC") + ", id DESC";
  };
  std::string ids = "SELECT goods_pricing.id FROM goods_pricing";
  if (fromStatusIndex) {
    ids += " INDEXED BY idx_goods_pricing_status";
    if (sort.by == StockSort::By::gap)
      ids += " LEFT JOIN goods_competition ON goods_competition.goods_id = goods_pricing.id";
  }
  ids += " WHERE " + statusCondition(filter);
  const std::string sql = std::string("SELECT ") + kStoredColumns + heldCondition_ + ", " + kPausedCondition +
                          " FROM goods_pricing WHERE id IN (";
  // The limit and the offset follow the search's parameters (none without a search).
  std::string outer = ")";
  outer += order(outerKey);
  std::vector<model::Book> rows;
  auto onRow = [&](const database::Row& row) -> Status {
    auto g = readBook(row, BookColumns::stored);
    if (!g) return std::unexpected(g.error());
    rows.push_back(std::move(*g));
    return {};
  };
  Status st;
  if (filter.q.empty()) {
    st = db_.query(sql + ids + (fromStatusIndex ? order(innerKey) : order(outerKey)) + " LIMIT ?1 OFFSET ?2" + outer,
                   {limit, offset}, onRow);
  } else if (searchUsesIndexes(filter.q)) {
    st = db_.query(sql + ids + " AND goods_pricing.id IN (" + candidateIds(4, std::nullopt) + ")" + order(outerKey) +
                       " LIMIT ?2 OFFSET ?3" + outer,
                   {std::string_view(filter.q), limit, offset, titlePhrase(filter.q)}, onRow);
  } else {
    st = db_.query(sql + ids + " AND " + kSearchCondition + order(outerKey) + " LIMIT ?2 OFFSET ?3" + outer,
                   {std::string_view(filter.q), limit, offset}, onRow);
  }
  if (!st) return fail("查询记录失败", st.error());
  return rows;
}

Result<std::vector<Competition>> GoodsRepository::competitionOf(std::span<const int64_t> ids) const {
  std::vector<Competition> out;
  if (ids.empty()) return out;
  const std::string idList = idsJson(ids);
  auto st = db_.query(
      "SELECT goods_id, lowest, followed, sync FROM goods_competition WHERE goods_id IN (SELECT value FROM json_each(?1))",
      {std::string_view(idList)}, [&](const database::Row& row) -> Status {
        Competition c;
        auto id = row.int64(0);
        if (!id) return std::unexpected(id.error());
        c.goodsId = *id;
        auto lowest = row.nullableReal(1);
        if (!lowest) return std::unexpected(lowest.error());
        c.lowest = *lowest;
        auto followed = row.nullableReal(2);
        if (!followed) return std::unexpected(followed.error());
        c.followed = *followed;
        if (!row.isNull(3)) {
          auto sync = row.text(3);
          if (!sync) return std::unexpected(sync.error());
          c.sync = std::move(*sync);
        }
        out.push_back(std::move(c));
        return {};
      });
  if (!st) return fail("查询记录失败", st.error());
  return out;
}

Result<std::vector<model::Book>> GoodsRepository::listStock(const StockFilter& filter, int64_t limit,
                                                                   std::optional<int64_t> beforeId) const {
  std::vector<model::Book> rows;
  Status st = stockPage(filter, limit, beforeId, "", [&](const database::Row& row) -> Status {
    auto g = readBook(row, BookColumns::stored);
    if (!g) return std::unexpected(g.error());
    rows.push_back(std::move(*g));
    return {};
  });
  if (!st) return fail("查询记录失败", st.error());
  return rows;
}

namespace {

// The listings of the book's newest record that has any from a search that found a listing: the
// end of the book's range in the records' (goods_id, id) index, read backwards past the records
// of failed searches. A preview has no book.
constexpr const char* kNewestListingsColumn =
    ", (SELECT listings FROM pricing_attempt WHERE goods_id = goods_pricing.id AND preview = 0 AND "
    "search_failure IS NULL AND listings <> '[]' ORDER BY id DESC LIMIT 1)";
// Where that column is in a row (after BookColumns::stored's).
constexpr int kListingsColumn = 20;

// Hands a row of a statement with kNewestListingsColumn to fn; the last id it saw goes to lastId.
database::Database::RowFn bookListingsTo(const BookListingsFn& fn, std::optional<int64_t>& lastId) {
  return [&fn, &lastId](const database::Row& row) -> Status {
    auto g = readBook(row, BookColumns::stored);
    if (!g) return std::unexpected(g.error());
    std::optional<std::string_view> listings;
    if (!row.isNull(kListingsColumn)) {
      auto text = row.textView(kListingsColumn);
      if (!text) return std::unexpected(text.error());
      listings = *text;
    }
    fn(*g, listings);
    lastId = g->id;
    return {};
  };
}

}  // namespace

Result<std::optional<int64_t>> GoodsRepository::eachWithListings(const StockFilter& filter, int64_t limit,
                                                                 std::optional<int64_t> beforeId,
                                                                 const BookListingsFn& fn) const {
  std::optional<int64_t> lastId;
  if (auto st = stockPage(filter, limit, beforeId, kNewestListingsColumn, bookListingsTo(fn, lastId)); !st)
    return fail("查询记录失败", st.error());
  return lastId;
}

Status GoodsRepository::eachWithListings(std::span<const int64_t> ids, const BookListingsFn& fn) const {
  if (ids.empty()) return {};
  // Each id is one seek by key, whatever the stock's size.
  const std::string sql = std::string("SELECT ") + kStoredColumns + heldCondition_ + ", " + kPausedCondition +
                          kNewestListingsColumn +
                          " FROM goods_pricing WHERE id IN (SELECT value FROM json_each(?1)) ORDER BY id DESC";
  const std::string idList = idsJson(ids);
  std::optional<int64_t> lastId;
  if (auto st = db_.query(sql, {std::string_view(idList)}, bookListingsTo(fn, lastId)); !st)
    return fail("查询记录失败", st.error());
  return {};
}

Result<int64_t> GoodsRepository::indexNewTitles(int64_t batch) const {
  auto behind = db_.queryInteger(
      "SELECT EXISTS (SELECT 1 FROM goods_pricing WHERE id > (SELECT through FROM goods_title_search_mark))", {});
  if (!behind) return fail("更新书名索引失败", behind.error());
  if (*behind == 0) return int64_t{0};
  // One transaction: the titles and the mark move together, and both statements take the same
  // batch (the books after the mark, by id), since nothing else writes in between.
  const database::Value limit[] = {batch};
  const database::Database::Statement statements[] = {
      {"INSERT INTO goods_title_search (rowid, book_name, author, publishing, isbn, out_id) "
       "SELECT id, book_name, author, publishing, isbn, out_id FROM goods_pricing "
       "WHERE id > (SELECT through FROM goods_title_search_mark) ORDER BY id LIMIT ?1",
       limit},
      {"UPDATE goods_title_search_mark SET through = COALESCE((SELECT MAX(id) FROM (SELECT id FROM goods_pricing "
       "WHERE id > through ORDER BY id LIMIT ?1)), through)",
       limit},
  };
  auto r = db_.execTogether(statements);
  for (const auto& one : r)
    if (!one) return fail("更新书名索引失败", one.error());
  return r.front()->changes;
}

Result<int64_t> GoodsRepository::countHeldWaiting() const {
  if (pickExclusion_.empty()) return int64_t{0};
  return countRows(db_, std::string("SELECT COUNT(*) FROM goods_pricing WHERE ") + GoodsRow::waiting + " AND " +
                            heldCondition_, {});
}

Result<int64_t> GoodsRepository::countStock(const StockFilter& filter) const {
  // A few books at most are held or paused: their rows are found by id from those tables.
  // Every entry of goods_competition has its book (a removed book's entry goes with it).
  if (filter.q.empty() && filter.status == StockFilter::Status::unsynced)
    return countRows(db_, "SELECT COUNT(*) FROM goods_competition WHERE sync IN ('failed', 'pending', 'given_up')", {});
  if (filter.q.empty() && countedByCondition(filter.status))
    return countRows(db_, "SELECT COUNT(*) FROM goods_pricing WHERE " + statusCondition(filter), {});
  if (filter.q.empty()) return countRows(db_, countSql(filter.status), {});
  if (!searchUsesIndexes(filter.q))
    return countRows(db_,
                     std::string("SELECT COUNT(*) FROM goods_pricing WHERE ") +
                         statusCondition(filter) +
                         " AND " + kSearchCondition,
                     {std::string_view(filter.q)});
  // The found ids alone, or each one's status from the small index that holds it by id: no book's
  // row is read.
  const std::string sql =
      filter.status == StockFilter::Status::all
          ? "SELECT COUNT(*) FROM (" + candidateIds(2, std::nullopt) + ")"
          : std::string("SELECT COUNT(*) FROM goods_pricing INDEXED BY idx_goods_pricing_status WHERE ") +
                statusCondition(filter) + " AND id IN (" + candidateIds(2, std::nullopt) + ")";
  return countRows(db_, sql, {std::string_view(filter.q), titlePhrase(filter.q)});
}

Result<std::vector<int64_t>> GoodsRepository::matchingIds(const StockFilter& filter) const {
  std::vector<int64_t> ids;
  auto onRow = [&](const database::Row& row) -> Status {
    auto id = row.int64(0);
    if (!id) return std::unexpected(id.error());
    ids.push_back(*id);
    return {};
  };
  std::string sql = std::string("SELECT id FROM goods_pricing WHERE ") + statusCondition(filter);
  Status st;
  if (filter.q.empty()) {
    st = db_.query(sql + " ORDER BY id DESC", {}, onRow);
  } else if (searchUsesIndexes(filter.q)) {
    st = db_.query(sql + " AND id IN (" + candidateIds(2, std::nullopt) + ") ORDER BY id DESC",
                   {std::string_view(filter.q), titlePhrase(filter.q)}, onRow);
  } else {
    st = db_.query(sql + " AND " + kSearchCondition + " ORDER BY id DESC", {std::string_view(filter.q)}, onRow);
  }
  if (!st) return fail("查询记录失败", st.error());
  return ids;
}

}  // namespace pricing::repository
