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

// The condition of a stock filter, without the search text: fixed texts only, never outside input
// (the search text is a bound value).
const char* statusCondition(StockFilter::Status status, const std::string& heldCondition) {
  switch (status) {
    case StockFilter::Status::held: return heldCondition.c_str();
    case StockFilter::Status::paused: return kPausedCondition;
    case StockFilter::Status::waiting: return GoodsRow::waiting.c_str();
    case StockFilter::Status::priced: return GoodsRow::priced.c_str();
    case StockFilter::Status::failing: return GoodsRow::failing.c_str();
    case StockFilter::Status::all: break;
  }
  return "1";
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
    case StockFilter::Status::all: break;
  }
  return "SELECT total FROM goods_stock_count WHERE id = 1";
}

// The search text (?1) matches an ISBN or out_id whole, or any part of a title (instr: no pattern
// characters to escape).
constexpr const char* kSearchCondition = "(isbn = ?1 OR out_id = ?1 OR instr(book_name, ?1) > 0)";

// The ids of the same books, found through indexes instead of a scan of every title: the ISBN and
// out_id indexes, the title index of runs of three characters, where the text as one quoted phrase
// (bound at ?phraseParam) finds every indexed title that holds it, and the titles of the books
// registered since the index was last brought up to date, read by id; with beforeParam, only the
// ids under that one.
std::string candidateIds(int phraseParam, std::optional<int> beforeParam) {
  const std::string below = beforeParam ? " AND id < ?" + std::to_string(*beforeParam) : "";
  const std::string rowidBelow = beforeParam ? " AND rowid < ?" + std::to_string(*beforeParam) : "";
  return "SELECT id FROM goods_pricing WHERE isbn = ?1" + below + " UNION SELECT id FROM goods_pricing WHERE out_id = ?1" +
         below + " UNION SELECT rowid FROM goods_title_search WHERE goods_title_search MATCH ?" +
         std::to_string(phraseParam) + rowidBelow +
         " UNION SELECT id FROM goods_pricing WHERE id > (SELECT through FROM goods_title_search_mark)" + below +
         " AND instr(book_name, ?1) > 0";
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
                    statusCondition(filter.status, heldCondition_);
  if (filter.q.empty()) {
    sql += " AND id < ?1 ORDER BY id DESC LIMIT ?2";
    return db_.query(sql, {before, limit}, onRow);
  }
  if (searchUsesIndexes(filter.q)) {
    sql += " AND id IN (" + candidateIds(4, 2) + ") ORDER BY id DESC LIMIT ?3";
    return db_.query(sql, {std::string_view(filter.q), before, limit, titlePhrase(filter.q)}, onRow);
  }
  sql += std::string(" AND ") + kSearchCondition + " AND id < ?2 ORDER BY id DESC LIMIT ?3";
  return db_.query(sql, {std::string_view(filter.q), before, limit}, onRow);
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
      {"INSERT INTO goods_title_search (rowid, book_name) SELECT id, book_name FROM goods_pricing "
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
  if (filter.q.empty() && (filter.status == StockFilter::Status::held || filter.status == StockFilter::Status::paused))
    return countRows(db_, std::string("SELECT COUNT(*) FROM goods_pricing WHERE ") +
                              statusCondition(filter.status, heldCondition_), {});
  if (filter.q.empty()) return countRows(db_, countSql(filter.status), {});
  if (!searchUsesIndexes(filter.q))
    return countRows(db_,
                     std::string("SELECT COUNT(*) FROM goods_pricing WHERE ") +
                         statusCondition(filter.status, heldCondition_) +
                         " AND " + kSearchCondition,
                     {std::string_view(filter.q)});
  // The found ids alone, or each one's status from the small index that holds it by id: no book's
  // row is read.
  const std::string sql =
      filter.status == StockFilter::Status::all
          ? "SELECT COUNT(*) FROM (" + candidateIds(2, std::nullopt) + ")"
          : std::string("SELECT COUNT(*) FROM goods_pricing INDEXED BY idx_goods_pricing_status WHERE ") +
                statusCondition(filter.status, heldCondition_) + " AND id IN (" + candidateIds(2, std::nullopt) + ")";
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
  std::string sql = std::string("SELECT id FROM goods_pricing WHERE ") + statusCondition(filter.status, heldCondition_);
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
