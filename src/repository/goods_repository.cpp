#include "repository/goods_repository.hpp"

#include "database/db.hpp"

namespace pricing::repository {

void GoodsRepository::Insert(std::string_view isbn, std::string_view bookName, std::string_view author,
                             std::string_view publishing, std::string_view outID, std::string_view quality,
                             std::string_view userID, int64_t queryIndex, double placeholderDownPrice,
                             double minShippingFee, double minPrice,
                             std::function<void(Result<int64_t>)> done) const {
  // queryIndex is bound before userID: the statement's column order, not the parameter order.
  // Registrations arrive many at a time; they share commits (each still answered only once its
  // row is on disk).
  db_.execGrouped(
      "INSERT INTO goods_pricing (isbn, book_name, author, publishing, out_id, quality, query_index, user_id, "
      "fail_count, placeholder_down_price, min_shipping_fee, min_price) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?)",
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

Result<std::optional<model::GoodsPricing>> GoodsRepository::GetAllOrderByUpdatedAt() const {
  std::optional<model::GoodsPricing> found;
  auto st = db_.query(
      "SELECT id, isbn, book_name, author, publishing, out_id, quality, query_index, user_id, price, shipping_fee, "
      "fail_count, placeholder_down_price, min_shipping_fee, min_price FROM goods_pricing WHERE final_price IS NULL "
      "OR final_price = 0 ORDER BY fail_count ASC, updated_at DESC LIMIT 1",
      {}, [&](const database::Row& row) -> Status {
        model::GoodsPricing g;
        auto readInt = [&](int col, int64_t& out) -> Status {
          auto v = row.int64(col);
          if (!v) return std::unexpected(v.error());
          out = *v;
          return {};
        };
        auto readText = [&](int col, std::string& out) -> Status {
          auto v = row.text(col);
          if (!v) return std::unexpected(v.error());
          out = std::move(*v);
          return {};
        };
        auto readReal = [&](int col, double& out) -> Status {
          auto v = row.real(col);
          if (!v) return std::unexpected(v.error());
          out = *v;
          return {};
        };
        auto readNullable = [&](int col, double& out) -> Status {
          auto v = row.nullableReal(col);
          if (!v) return std::unexpected(v.error());
          out = v->value_or(0);
          return {};
        };
        for (Status s : {readInt(0, g.ID), readText(1, g.ISBN), readText(2, g.BookName), readText(3, g.Author),
                         readText(4, g.Publishing), readText(5, g.OutID), readText(6, g.Quality),
                         readInt(7, g.QueryIndex), readText(8, g.UserID), readNullable(9, g.Price),
                         readNullable(10, g.ShippingFee), readInt(11, g.FailCount),
                         readReal(12, g.PlaceholderDownPrice), readReal(13, g.MinShippingFee),
                         readReal(14, g.MinPrice)}) {
          if (!s) return s;
        }
        found = std::move(g);
        return {};
      });
  if (!st) return fail("查询记录失败", st.error());
  return found;
}

Result<bool> GoodsRepository::Requeue(int64_t id) const {
  auto r = db_.exec("UPDATE goods_pricing SET final_price = NULL, updated_at = CURRENT_TIMESTAMP WHERE id = ?", {id});
  if (!r) return fail("重新排队失败", r.error());
  return r->changes > 0;
}

Result<std::optional<model::StoredGoods>> GoodsRepository::findById(int64_t id) const {
  std::optional<model::StoredGoods> found;
  auto st = db_.query(
      "SELECT id, isbn, book_name, author, publishing, out_id, quality, query_index, user_id, price, shipping_fee, "
      "placeholder_down_price, min_shipping_fee, min_price, final_price, fail_count, created_at, updated_at "
      "FROM goods_pricing WHERE id = ?",
      {id}, [&](const database::Row& row) -> Status {
        model::StoredGoods g;
        int col = 0;
        // Rows written by other programs may hold NULL where the service never writes one.
        auto text = [&](std::string& out) -> Status {
          int c = col++;
          if (row.isNull(c)) return {};
          auto v = row.text(c);
          if (!v) return std::unexpected(v.error());
          out = std::move(*v);
          return {};
        };
        auto count = [&](int64_t& out) -> Status {
          int c = col++;
          if (row.isNull(c)) return {};
          auto v = row.int64(c);
          if (!v) return std::unexpected(v.error());
          out = *v;
          return {};
        };
        auto amount = [&](std::optional<double>& out) -> Status {
          auto v = row.nullableReal(col++);
          if (!v) return std::unexpected(v.error());
          out = *v;
          return {};
        };
        for (Status s : {count(g.id), text(g.isbn), text(g.bookName), text(g.author), text(g.publishing),
                         text(g.outId), text(g.quality), count(g.queryIndex), text(g.userId), amount(g.price),
                         amount(g.shippingFee), amount(g.placeholderDownPrice), amount(g.minShippingFee),
                         amount(g.minPrice), amount(g.finalPrice), count(g.failCount), text(g.createdAt),
                         text(g.updatedAt)}) {
          if (!s) return s;
        }
        found = std::move(g);
        return {};
      });
  if (!st) return fail("查询记录失败", st.error());
  return found;
}

}  // namespace pricing::repository
