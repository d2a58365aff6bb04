#include "repository/attempt_repository.hpp"

#include <array>
#include <limits>
#include <string>
#include <vector>

#include "common/utf8.hpp"
#include "database/db.hpp"

namespace pricing::repository {

namespace {

template <class T>
database::Value orNull(const std::optional<T>& v) {
  if (!v) return database::kNull;
  if constexpr (std::is_same_v<T, std::string>) {
    return std::string_view(*v);
  } else {
    return *v;
  }
}

// Reads the columns of a record in the order of kColumns, each into its field.
class AttemptReader {
 public:
  explicit AttemptReader(const database::Row& row) : row_(row) {}

  Status next(int64_t& out) { return take(row_.int64(col_++), out); }
  Status next(double& out) { return take(row_.real(col_++), out); }
  Status next(std::string& out) { return take(row_.text(col_++), out); }
  Status next(bool& out) { return take(row_.boolean(col_++), out); }
  template <class T>
  Status next(std::optional<T>& out) {
    if (row_.isNull(col_)) {
      ++col_;
      out.reset();
      return {};
    }
    return next(out.emplace());
  }

 private:
  template <class T>
  static Status take(Result<T> v, T& out) {
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
  }
  const database::Row& row_;
  int col_ = 0;
};

// The record with its texts cut to the sizes a record may hold (see kRecordTextBytes). Used before
// a record is written, and on every record read, so that one written before the limits (or by
// another program) never makes an answer large either.
void boundTexts(model::PricingAttempt& a) {
  auto cut = [](std::optional<std::string>& text) {
    if (text && text->size() > model::kRecordTextBytes) text = cutText(*text, model::kRecordTextBytes);
  };
  cut(a.searchUrl);
  cut(a.error);
  cut(a.callbackError);
  cut(a.searchFailure);
  if (a.refusal) {
    a.refusal->errType = cutText(a.refusal->errType, model::kRecordTextBytes);
    a.refusal->message = cutText(a.refusal->message, model::kRecordTextBytes);
  }
  if (a.listings.size() > model::kRecordListingsBytes) {
    const std::string note = "listings left out (" + std::to_string(a.listings.size()) + " bytes)";
    a.listings = "[]";
    a.error = a.error ? *a.error + "; " + note : note;
  }
}

model::PricingAttempt bounded(const model::PricingAttempt& a) {
  model::PricingAttempt b = a;
  boundTexts(b);
  return b;
}

constexpr const char* kColumns =
    "id, goods_id, preview, started_at, duration_ms, token_id, search_url, http_status, outcome, error, listings, "
    "chosen_position, price, shipping_fee, placeholder_down_price, min_shipping_fee, min_price, total, floor_applied, "
    "final_price, callback, callback_status, callback_error, sale_price, cost, search_failure, market_status, "
    "market_err_type, market_message, kept_price, hold_reason, review";

Result<model::PricingAttempt> readAttempt(const database::Row& row) {
  model::PricingAttempt a;
  AttemptReader r(row);
  for (Status s : {r.next(a.id), r.next(a.goodsId), r.next(a.preview), r.next(a.startedAt), r.next(a.durationMs),
                   r.next(a.tokenId), r.next(a.searchUrl), r.next(a.httpStatus), r.next(a.outcome), r.next(a.error),
                   r.next(a.listings), r.next(a.chosenPosition), r.next(a.price), r.next(a.shippingFee),
                   r.next(a.placeholderDownPrice), r.next(a.minShippingFee), r.next(a.minPrice), r.next(a.total),
                   r.next(a.floorApplied), r.next(a.finalPrice), r.next(a.callback), r.next(a.callbackStatus),
                   r.next(a.callbackError), r.next(a.salePrice), r.next(a.cost), r.next(a.searchFailure)}) {
    if (!s) return std::unexpected(s.error());
  }
  std::optional<int64_t> marketStatus;
  std::optional<std::string> errType, message;
  for (Status s : {r.next(marketStatus), r.next(errType), r.next(message), r.next(a.keptPrice), r.next(a.holdReason),
                   r.next(a.review)}) {
    if (!s) return std::unexpected(s.error());
  }
  // A refusal is written with the marketplace's status always; its texts may be empty.
  if (marketStatus)
    a.refusal = model::MarketRefusal{
        .status = *marketStatus, .errType = errType.value_or(""), .message = message.value_or("")};
  boundTexts(a);
  return a;
}

}  // namespace

namespace {

constexpr const char* kInsertSql =
    "INSERT INTO pricing_attempt (goods_id, preview, started_at, duration_ms, token_id, search_url, http_status, "
    "outcome, error, listings, chosen_position, price, shipping_fee, placeholder_down_price, min_shipping_fee, "
    "min_price, total, floor_applied, final_price, callback, callback_status, callback_error, sale_price, cost, "
    "search_failure, market_status, market_err_type, market_message, kept_price, hold_reason, review) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// kInsertSql's values; the texts point into a.
std::array<database::Value, 31> insertValues(const model::PricingAttempt& a) {
  const auto& refusal = a.refusal;
  return {orNull(a.goodsId), a.preview, a.startedAt, a.durationMs, orNull(a.tokenId), orNull(a.searchUrl),
          a.httpStatus, a.outcome, orNull(a.error), a.listings, orNull(a.chosenPosition), orNull(a.price),
          orNull(a.shippingFee), a.placeholderDownPrice, a.minShippingFee, a.minPrice, orNull(a.total),
          orNull(a.floorApplied), orNull(a.finalPrice), orNull(a.callback), orNull(a.callbackStatus),
          orNull(a.callbackError), orNull(a.salePrice), orNull(a.cost), orNull(a.searchFailure),
          refusal ? database::Value(refusal->status) : database::kNull,
          refusal ? database::Value(std::string_view(refusal->errType)) : database::kNull,
          refusal ? database::Value(std::string_view(refusal->message)) : database::kNull, orNull(a.keptPrice),
          orNull(a.holdReason), orNull(a.review)};
}

// The newest record beyond the kept ones (?2), and every older one, of a book (?1): the oldest go
// first, at most ?3.
constexpr const char* kPruneBeyondSql =
    "DELETE FROM pricing_attempt WHERE id IN (SELECT id FROM pricing_attempt WHERE goods_id = ?1 AND id <= "
    "(SELECT id FROM pricing_attempt WHERE goods_id = ?1 ORDER BY id DESC LIMIT 1 OFFSET ?2) ORDER BY id LIMIT ?3)";
constexpr const char* kPruneOlderSql =
    "DELETE FROM pricing_attempt WHERE id IN (SELECT id FROM pricing_attempt WHERE started_at < ? "
    "ORDER BY started_at LIMIT ?)";

}  // namespace

Result<int64_t> AttemptRepository::insert(const model::PricingAttempt& record) const {
  const model::PricingAttempt a = bounded(record);
  const auto values = insertValues(a);
  auto r = db_.execTogether(std::array{database::Database::Statement{kInsertSql, values}});
  if (!r.front()) return fail("插入定价记录失败", r.front().error());
  return r.front()->lastInsertId;
}

AttemptRepository::Saved AttemptRepository::insertAndPrune(const model::PricingAttempt& record,
                                                           const Retention& retention) const {
  const model::PricingAttempt a = bounded(record);
  const auto values = insertValues(a);
  const database::Value beyond[] = {a.goodsId.value_or(0), retention.keepPerGoods, retention.batch};
  std::vector<database::Value> older;
  std::vector<database::Database::Statement> statements{{kInsertSql, values}};
  if (a.goodsId) statements.push_back({kPruneBeyondSql, beyond});
  if (retention.cutoff) {
    older = {std::string_view(*retention.cutoff), retention.batch};
    statements.push_back({kPruneOlderSql, older});
  }
  auto r = db_.execTogether(statements);
  if (!r.front()) return {fail("插入定价记录失败", r.front().error()), int64_t{0}};
  Saved saved{r.front()->lastInsertId, int64_t{0}};
  for (size_t i = 1; i < r.size(); ++i) {
    if (!r[i]) {
      saved.pruned = fail("清理定价记录失败", r[i].error());
      break;
    }
    *saved.pruned += r[i]->changes;
  }
  return saved;
}

namespace {

// The records a statement over kColumns gives, in its order.
Result<std::vector<model::PricingAttempt>> readAttempts(database::Database& db, const std::string& sql,
                                                         std::initializer_list<database::Value> args) {
  std::vector<model::PricingAttempt> out;
  auto st = db.query(sql, args, [&](const database::Row& row) -> Status {
    auto a = readAttempt(row);
    if (!a) return std::unexpected(a.error());
    out.push_back(std::move(*a));
    return {};
  });
  if (!st) return fail("查询定价记录失败", st.error());
  return out;
}

}  // namespace

Result<std::vector<model::PricingAttempt>> AttemptRepository::listForGoods(int64_t goodsId, int64_t limit,
                                                                           std::optional<int64_t> before) const {
  static const std::string sql = std::string("SELECT ") + kColumns +
                                 " FROM pricing_attempt WHERE goods_id = ?1 AND id < ?3 ORDER BY id DESC LIMIT ?2";
  return readAttempts(db_, sql, {goodsId, limit, before.value_or(std::numeric_limits<int64_t>::max())});
}

Result<std::vector<model::PricingAttempt>> AttemptRepository::newestOfEach(const std::vector<int64_t>& goodsIds) const {
  if (goodsIds.empty()) return std::vector<model::PricingAttempt>{};
  // The ids go in as one JSON array, whatever their number; each book's newest is the last entry
  // of its range in the (goods_id, id) index.
  std::string ids = "[";
  for (int64_t id : goodsIds) {
    if (ids.size() > 1) ids += ',';
    ids += std::to_string(id);
  }
  ids += ']';
  return readAttempts(db_,
                      std::string("SELECT ") + kColumns +
                          " FROM pricing_attempt WHERE id IN (SELECT (SELECT a.id FROM pricing_attempt a WHERE "
                          "a.goods_id = j.value ORDER BY a.id DESC LIMIT 1) FROM json_each(?) j)",
                      {std::string_view(ids)});
}

// Both prunes pick their rows through an index (see the schema) and remove at most batch of them.
Result<int64_t> AttemptRepository::pruneBeyond(int64_t goodsId, int64_t keep, int64_t batch) const {
  auto r = db_.exec(kPruneBeyondSql, {goodsId, keep, batch});
  if (!r) return fail("清理定价记录失败", r.error());
  return r->changes;
}

Result<int64_t> AttemptRepository::pruneOlderThan(std::string_view cutoff, int64_t batch) const {
  auto r = db_.exec(kPruneOlderSql, {cutoff, batch});
  if (!r) return fail("清理定价记录失败", r.error());
  return r->changes;
}

Status AttemptRepository::noteCallback(int64_t id, std::string_view callback, std::optional<int64_t> status,
                                       std::string_view note) const {
  // The notes of every try add up: once they reach the size a text may have, the later ones are
  // left out (the state and the status still follow).
  const std::string cutNote = cutText(note, model::kRecordTextBytes);
  auto r = db_.exec(
      "UPDATE pricing_attempt SET callback = ?2, callback_status = IFNULL(?3, callback_status), callback_error = CASE "
      "WHEN ?4 = '' THEN callback_error WHEN callback_error IS NULL THEN ?4 WHEN length(CAST(callback_error AS BLOB)) "
      ">= ?5 THEN callback_error ELSE callback_error || '; ' || ?4 END WHERE id = ?1",
      {id, callback, orNull(status), std::string_view(cutNote), static_cast<int64_t>(model::kRecordTextBytes)});
  if (!r) return fail("更新定价记录失败", r.error());
  return {};
}

Status AttemptRepository::noteReview(int64_t id, std::string_view review) const {
  auto r = db_.exec("UPDATE pricing_attempt SET review = ?2 WHERE id = ?1", {id, review});
  if (!r) return fail("更新定价记录失败", r.error());
  return {};
}

Result<std::optional<int64_t>> AttemptRepository::latestPriced(int64_t goodsId) const {
  std::optional<int64_t> found;
  auto st = db_.query(
      "SELECT id FROM pricing_attempt WHERE goods_id = ?1 AND (outcome IN ('priced', 'fallback') OR (outcome = "
      "'held' AND review = 'approved')) ORDER BY id DESC "
      "LIMIT 1",
      {goodsId}, [&](const database::Row& row) -> Status {
        auto v = row.int64(0);
        if (!v) return std::unexpected(v.error());
        found = *v;
        return {};
      });
  if (!st) return fail("查询定价记录失败", st.error());
  return found;
}

namespace {

// The title goes last, after kColumns: the reader finds it by the row's column count. It is read
// by the book's id, and cut here so that a long title never crosses into the handler whole;
// SQLite counts characters (a lead byte and its continuation bytes), so the cut never splits one.
// "+preview" keeps the planner off the index on (preview, outcome, started_at): that would read
// every record's entry and sort them instead of walking the rowid down from ?2.
constexpr const char* kNewestTitleSql =
    ", (SELECT CASE WHEN length(substr(book_name, 1, ?4 + 1)) > ?4 THEN substr(book_name, 1, ?4) || '…' "
    "ELSE IFNULL(book_name, '') END FROM goods_pricing WHERE goods_pricing.id = pricing_attempt.goods_id) "
    "FROM pricing_attempt WHERE id > ?1 AND id < ?2 AND +preview = 0 ORDER BY id DESC LIMIT ?3";

}  // namespace

Result<std::vector<AttemptRepository::TitledAttempt>> AttemptRepository::newestAcrossStock(int64_t after,
                                                                                           int64_t before,
                                                                                           int64_t limit,
                                                                                           int64_t titleChars) const {
  std::vector<TitledAttempt> out;
  auto st = db_.query(std::string("SELECT ") + kColumns + kNewestTitleSql, {after, before, limit, titleChars},
                      [&](const database::Row& row) -> Status {
                        auto a = readAttempt(row);
                        if (!a) return std::unexpected(a.error());
                        TitledAttempt item{std::move(*a), std::nullopt};
                        const int title = row.columns() - 1;
                        if (!row.isNull(title)) {
                          auto name = row.text(title);
                          if (!name) return std::unexpected(name.error());
                          item.bookName = std::move(*name);
                        }
                        out.push_back(std::move(item));
                        return {};
                      });
  if (!st) return fail("查询定价记录失败", st.error());
  return out;
}

}  // namespace pricing::repository
