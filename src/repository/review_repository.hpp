#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "database/db.hpp"

namespace pricing::repository {

// A new price held back by a guard rail for the seller's review (a row of price_review).
struct HeldPrice {
  int64_t seq = 0;  // order of holding; the review list's cursor
  int64_t goodsId = 0;
  std::optional<int64_t> attemptId;  // the record that proposed it
  double price = 0, shippingFee = 0, finalPrice = 0;  // what the cycle would have stored
  std::optional<double> storedPrice;                  // the price it would replace
  std::string guard, reason;
  double percent = 0, limitPercent = 0;
  std::optional<double> median;
  std::string heldAt;
  // From the book's row, for the review list.
  std::string bookName, isbn, outId;
};

// The held prices; the table exists only when a guard rail is set. Errors: "审核队列操作失败: %w".
class ReviewRepository {
 public:
  explicit ReviewRepository(database::Database& db) : db_(db) {}

  // Holds a proposal, replacing the book's older one.
  Status hold(const HeldPrice& held) const;
  // Names the record that proposed the book's held price, once that record is saved (a proposal is
  // kept before its record, so that whoever reads the record finds it).
  Status noteRecord(int64_t goodsId, int64_t attemptId) const;
  // The proposals held after seq `after` (0: from the first), oldest first, at most `limit`.
  Result<std::vector<HeldPrice>> list(int64_t limit, int64_t after) const;
  // Claims the book's proposal for the seller's answer, in one statement (two answers about the
  // same book cannot both get it); nullopt when there is none, or another answer has it. A claimed
  // proposal stays in the table, so that the cycle keeps passing its book by until settle.
  Result<std::optional<HeldPrice>> take(int64_t goodsId) const;
  // Ends a claim: `answered`, the proposal goes; else it waits for an answer again.
  Status settle(int64_t goodsId, bool answered) const;
  // How many prices wait for review.
  Result<int64_t> count() const;

 private:
  database::Database& db_;
};

}  // namespace pricing::repository
