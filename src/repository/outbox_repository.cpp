/*
 * Keeps the queue of price callbacks in the SQLite table callback_outbox, one row per book. put
 * writes or overwrites a book's row under a new seq, and nextDue hands out a due row without
 * taking it out of the table. remove and retryLater act only on a row that still carries the seq
 * they are given, so a price queued in between is left alone.
 */
#include "repository/outbox_repository.hpp"

namespace pricing::repository {

namespace {

// readItem reads these by position, from 0 for goods_id to 8 for seq, so a column added or moved
// here needs the same change there.
constexpr const char* kItemColumns = "goods_id, attempt_id, out_id, user_id, sale_price, cost, tries, next_at, seq";

Result<OutboxItem> readItem(const database::Row& row) {
  OutboxItem it;
  auto integer = [&](int col, int64_t& out) -> Status {
    auto v = row.int64(col);
    if (!v) return std::unexpected(v.error());
    out = *v;
    return {};
  };
  auto text = [&](int col, std::string& out) -> Status {
    auto v = row.text(col);
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
  };
  Status attempt;
  if (!row.isNull(1)) attempt = integer(1, it.attemptId.emplace());
  // The braced list reads its columns left to right before the loop starts, so of several failures
  // the one listed first is returned.
  for (Status s : {integer(0, it.goodsId), attempt, text(2, it.outId), text(3, it.userId), integer(4, it.salePrice),
                   integer(5, it.cost), integer(6, it.tries), integer(7, it.nextAt), integer(8, it.seq)}) {
    if (!s) return std::unexpected(s.error());
  }
  return it;
}

std::unexpected<Error> failed(const Error& e) { return fail("回调队列操作失败", e); }

}  // namespace

Result<std::optional<int64_t>> OutboxRepository::put(const OutboxItem& item, int64_t dueAt) const {
  std::optional<int64_t> replaced;
  // Must run before the upsert, which overwrites attempt_id. A pending row without a record gives
  // nullopt, just as no row does.
  auto st = db_.query("SELECT attempt_id FROM callback_outbox WHERE goods_id = ?1 AND attempt_id IS NOT NULL",
                      {item.goodsId}, [&](const database::Row& row) -> Status {
                        auto v = row.int64(0);
                        if (!v) return std::unexpected(v.error());
                        replaced = *v;
                        return {};
                      });
  if (!st) return failed(st.error());
  database::Value attempt = item.attemptId ? database::Value(*item.attemptId) : database::kNull;
  // The item's own tries, nextAt and seq are not used. The subquery still sees the row being
  // replaced: if that row holds the highest seq, 7, the new price gets 8, and a remove for 7 no
  // longer matches.
  auto r = db_.exec(
      "INSERT INTO callback_outbox (goods_id, attempt_id, out_id, user_id, sale_price, cost, tries, next_at, seq) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, ?7, (SELECT IFNULL(MAX(seq), 0) + 1 FROM callback_outbox)) "
      "ON CONFLICT(goods_id) DO UPDATE SET attempt_id = excluded.attempt_id, out_id = excluded.out_id, "
      "user_id = excluded.user_id, sale_price = excluded.sale_price, cost = excluded.cost, tries = 0, "
      "next_at = excluded.next_at, seq = excluded.seq",
      {item.goodsId, attempt, std::string_view(item.outId), std::string_view(item.userId), item.salePrice, item.cost,
       dueAt});
  if (!r) return failed(r.error());
  // A price queued again under the same record is not reported as replaced.
  if (replaced == item.attemptId) replaced.reset();
  return replaced;
}

Result<std::optional<OutboxItem>> OutboxRepository::nextDue(int64_t now) const {
  std::optional<OutboxItem> found;
  // seq breaks ties: with now 1000 and rows due at 900 (seq 5), 900 (seq 3) and 1200 (seq 1), the
  // row with seq 3 is found.
  auto st = db_.query(std::string("SELECT ") + kItemColumns +
                          " FROM callback_outbox WHERE next_at <= ?1 ORDER BY next_at, seq LIMIT 1",
                      {now}, [&](const database::Row& row) -> Status {
                        auto it = readItem(row);
                        if (!it) return std::unexpected(it.error());
                        found = std::move(*it);
                        return {};
                      });
  if (!st) return failed(st.error());
  return found;
}

Result<std::optional<int64_t>> OutboxRepository::earliest() const {
  std::optional<int64_t> at;
  auto st = db_.query("SELECT MIN(next_at) FROM callback_outbox", {}, [&](const database::Row& row) -> Status {
    // MIN over an empty table still yields one row, holding NULL.
    if (row.isNull(0)) return {};
    auto v = row.int64(0);
    if (!v) return std::unexpected(v.error());
    at = *v;
    return {};
  });
  if (!st) return failed(st.error());
  return at;
}

Status OutboxRepository::retryLater(int64_t goodsId, int64_t seq, int64_t tries, int64_t nextAt) const {
  // tries is stored as given, so the caller does the counting. Matching no row is still a success.
  auto r = db_.exec("UPDATE callback_outbox SET tries = ?3, next_at = ?4 WHERE goods_id = ?1 AND seq = ?2",
                    {goodsId, seq, tries, nextAt});
  if (!r) return failed(r.error());
  return {};
}

Status OutboxRepository::remove(int64_t goodsId, int64_t seq) const {
  auto r = db_.exec("DELETE FROM callback_outbox WHERE goods_id = ?1 AND seq = ?2", {goodsId, seq});
  if (!r) return failed(r.error());
  return {};
}

Status OutboxRepository::removeDelivered(int64_t goodsId, int64_t salePrice, int64_t cost) const {
  auto r = db_.exec("DELETE FROM callback_outbox WHERE goods_id = ?1 AND sale_price = ?2 AND cost = ?3",
                    {goodsId, salePrice, cost});
  if (!r) return failed(r.error());
  return {};
}

Status OutboxRepository::dueAll(int64_t now) const {
  // Only later times are pulled in: at now 1000, 1500 becomes 1000 while 900 stays, so overdue
  // items keep their place ahead.
  auto r = db_.exec("UPDATE callback_outbox SET next_at = ?1 WHERE next_at > ?1", {now});
  if (!r) return failed(r.error());
  return {};
}

Result<int64_t> OutboxRepository::count() const {
  auto n = db_.queryInteger("SELECT COUNT(*) FROM callback_outbox", {});
  if (!n) return failed(n.error());
  return n;
}

}  // namespace pricing::repository
