/*
 * Keeps proposed prices in the table price_review until they are answered. hold stores a proposal,
 * and noteRecord later fills in the record it came from. take marks the row as being answered and
 * returns it; settle must follow, either deleting the row or clearing the mark, since until then
 * another take of that book finds nothing. list and count only read, and do not look at the mark.
 */
#include "repository/review_repository.hpp"

namespace pricing::repository {

namespace {

// Gives a plain Error, so callers wrap it in std::unexpected themselves.
Error failed(const Error& cause) { return Error::wrap("审核队列操作失败", cause); }

// readHeld reads these by position, 0 to 12, so the order here and the indexes there must change
// together. The names carry their table because list joins goods_pricing, which has columns of its
// own.
constexpr const char* kHeldColumns =
    "price_review.seq, price_review.goods_id, price_review.attempt_id, price_review.price, "
    "price_review.shipping_fee, price_review.final_price, price_review.stored_price, price_review.guard, "
    "price_review.reason, price_review.percent, price_review.limit_percent, price_review.median, "
    "price_review.held_at";

// A row of kHeldColumns, then (when `withBook`) the book's title, ISBN and out_id.
Result<HeldPrice> readHeld(const database::Row& row, bool withBook) {
  HeldPrice h;
  auto seq = row.int64(0);
  auto goodsId = row.int64(1);
  auto price = row.real(3);
  auto shipping = row.real(4);
  auto finalPrice = row.real(5);
  auto stored = row.nullableReal(6);
  auto guard = row.text(7);
  auto reason = row.text(8);
  auto percent = row.real(9);
  auto limit = row.real(10);
  auto median = row.nullableReal(11);
  auto heldAt = row.text(12);
  // Each entry is null for a column that was read and points to the error otherwise, so the first
  // failure in column order is returned. The checks must stay ahead of the dereferences below.
  for (const Error* e : {seq ? nullptr : &seq.error(), goodsId ? nullptr : &goodsId.error(),
                         price ? nullptr : &price.error(), shipping ? nullptr : &shipping.error(),
                         finalPrice ? nullptr : &finalPrice.error(), stored ? nullptr : &stored.error(),
                         guard ? nullptr : &guard.error(), reason ? nullptr : &reason.error(),
                         percent ? nullptr : &percent.error(), limit ? nullptr : &limit.error(),
                         median ? nullptr : &median.error(), heldAt ? nullptr : &heldAt.error()}) {
    if (e) return std::unexpected(*e);
  }
  h.seq = *seq;
  h.goodsId = *goodsId;
  // NULL is a valid value here, a proposal whose record is not noted yet, and leaves attemptId as
  // nullopt.
  if (!row.isNull(2)) {
    auto a = row.int64(2);
    if (!a) return std::unexpected(a.error());
    h.attemptId = *a;
  }
  h.price = *price;
  h.shippingFee = *shipping;
  h.finalPrice = *finalPrice;
  // The dereference removes only the Result; what remains is an optional, so a NULL stored_price
  // stays nullopt instead of turning into 0. The same goes for median.
  h.storedPrice = *stored;
  h.guard = std::move(*guard);
  h.reason = std::move(*reason);
  h.percent = *percent;
  h.limitPercent = *limit;
  h.median = *median;
  h.heldAt = std::move(*heldAt);
  // The book's columns follow the 13 of kHeldColumns, hence 13 to 15. They exist only in list's
  // joined query, so any other caller must pass false.
  if (withBook) {
    // A proposal whose book went meanwhile still lists, with empty texts.
    for (int col : {13, 14, 15}) {
      std::string text;
      if (!row.isNull(col)) {
        auto t = row.text(col);
        if (!t) return std::unexpected(t.error());
        text = std::move(*t);
      }
      (col == 13 ? h.bookName : col == 14 ? h.isbn : h.outId) = std::move(text);
    }
  }
  return h;
}

database::Value orNull(const std::optional<double>& v) { return v ? database::Value(*v) : database::kNull; }

}  // namespace

Status ReviewRepository::hold(const HeldPrice& h) const {
  // OR REPLACE deletes the conflicting row and inserts a new one. seq and answering are not named
  // here, so the new row takes what the table gives them and a claim on the old proposal is not
  // carried over.
  auto r = db_.exec(
      "INSERT OR REPLACE INTO price_review (goods_id, attempt_id, price, shipping_fee, final_price, stored_price, "
      "guard, reason, percent, limit_percent, median, held_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
      "?12)",
      {h.goodsId, h.attemptId ? database::Value(*h.attemptId) : database::kNull, h.price, h.shippingFee, h.finalPrice,
       orNull(h.storedPrice), std::string_view(h.guard), std::string_view(h.reason), h.percent, h.limitPercent,
       orNull(h.median), std::string_view(h.heldAt)});
  if (!r) return std::unexpected(failed(r.error()));
  return {};
}

Status ReviewRepository::noteRecord(int64_t goodsId, int64_t attemptId) const {
  // Only an empty attempt_id is filled: a proposal that already names its record keeps it.
  auto r = db_.exec("UPDATE price_review SET attempt_id = ?2 WHERE goods_id = ?1 AND attempt_id IS NULL",
                    {goodsId, attemptId});
  if (!r) return std::unexpected(failed(r.error()));
  return {};
}

Result<std::vector<HeldPrice>> ReviewRepository::list(int64_t limit, int64_t after) const {
  std::vector<HeldPrice> out;
  // The cursor is exclusive: with seqs 3, 5 and 9 and a limit of 2, after 0 gives 3 and 5, and
  // after 5 gives 9. The LEFT JOIN keeps proposals whose book has no row.
  auto st = db_.query(std::string("SELECT ") + kHeldColumns +
                          ", goods_pricing.book_name, goods_pricing.isbn, goods_pricing.out_id FROM price_review "
                          "LEFT JOIN goods_pricing ON goods_pricing.id = price_review.goods_id "
                          "WHERE price_review.seq > ?1 ORDER BY price_review.seq LIMIT ?2",
                      {after, limit}, [&](const database::Row& row) -> Status {
                        auto h = readHeld(row, true);
                        if (!h) return std::unexpected(h.error());
                        out.push_back(std::move(*h));
                        return {};
                      });
  if (!st) return std::unexpected(failed(st.error()));
  return out;
}

Result<std::optional<HeldPrice>> ReviewRepository::take(int64_t goodsId) const {
  std::optional<HeldPrice> found;
  // The test and the mark are one UPDATE, so a second call finds answering at 1, changes no row
  // and returns nullopt. RETURNING hands back the claimed row without a separate read.
  auto st = db_.query(std::string("UPDATE price_review SET answering = 1 WHERE goods_id = ?1 AND answering = 0 "
                                  "RETURNING ") + kHeldColumns,
                      {goodsId}, [&](const database::Row& row) -> Status {
                        auto h = readHeld(row, false);
                        if (!h) return std::unexpected(h.error());
                        found = std::move(*h);
                        return {};
                      });
  if (!st) return std::unexpected(failed(st.error()));
  return found;
}

Status ReviewRepository::settle(int64_t goodsId, bool answered) const {
  // The delete needs the mark, so a proposal that is not claimed survives a late settle. Matching
  // no row is a success in both cases.
  auto r = answered ? db_.exec("DELETE FROM price_review WHERE goods_id = ? AND answering = 1", {goodsId})
                    : db_.exec("UPDATE price_review SET answering = 0 WHERE goods_id = ?", {goodsId});
  if (!r) return std::unexpected(failed(r.error()));
  return {};
}

Result<int64_t> ReviewRepository::count() const {
  auto n = db_.queryInteger("SELECT COUNT(*) FROM price_review", {});
  if (!n) return std::unexpected(failed(n.error()));
  return n;
}

}  // namespace pricing::repository
