/*
 * Stores each book's next repricing time and its count of unchanged repricings in one
 * goods_reprice_due row per goods_id. setDue writes both together; unchangedCount and dueTimes
 * read them back, one for a single book, the other for many.
 */
#include "repository/reprice_due_repository.hpp"

#include "repository/stock_actions.hpp"

namespace pricing::repository {

Result<std::optional<int64_t>> RepriceDueRepository::unchangedCount(int64_t goodsId) const {
  std::optional<int64_t> found;
  auto st = db_.query("SELECT unchanged FROM goods_reprice_due WHERE goods_id = ?", {goodsId},
                      [&](const database::Row& row) -> Status {
                        auto n = row.int64(0);
                        if (!n) return std::unexpected(n.error());
                        found = *n;
                        return {};
                      });
  if (!st) return fail("查询复查时间失败", st.error());
  return found;
}

// Both values overwrite the row's old ones: unchanged is the total to store, not an amount to add.
Status RepriceDueRepository::setDue(int64_t goodsId, const std::string& dueAt, int64_t unchanged) const {
  auto r = db_.exec(
      "INSERT INTO goods_reprice_due (goods_id, due_at, unchanged) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(goods_id) DO UPDATE SET due_at = excluded.due_at, unchanged = excluded.unchanged",
      {goodsId, std::string_view(dueAt), unchanged});
  if (!r) return fail("保存复查时间失败", r.error());
  return {};
}

Result<std::map<int64_t, std::string>> RepriceDueRepository::dueTimes(std::span<const int64_t> ids) const {
  std::map<int64_t, std::string> out;
  if (ids.empty()) return out;
  const std::string list = idsJson(ids);
  // The ids travel as one bound JSON text, such as [3,8], so the statement is the same for any
  // number of them. An id without a row is absent from the map.
  auto st = db_.query(
      "SELECT goods_id, due_at FROM goods_reprice_due WHERE goods_id IN (SELECT value FROM json_each(?1))",
      {std::string_view(list)}, [&](const database::Row& row) -> Status {
        auto id = row.int64(0);
        if (!id) return std::unexpected(id.error());
        auto at = row.text(1);
        if (!at) return std::unexpected(at.error());
        out[*id] = std::move(*at);
        return {};
      });
  if (!st) return fail("查询复查时间失败", st.error());
  return out;
}

}  // namespace pricing::repository
