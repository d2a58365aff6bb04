#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "database/db.hpp"

namespace pricing::repository {

// A price callback still to be delivered (a row of callback_outbox).
struct OutboxItem {
  int64_t goodsId = 0;
  std::optional<int64_t> attemptId;  // the decision record its tries go into
  std::string outId, userId;
  int64_t salePrice = 0, cost = 0;  // hundredths, as posted
  int64_t tries = 0;                // tries made so far
  int64_t nextAt = 0;               // Unix ms
  int64_t seq = 0;                  // which price of the book this is
};

// The callback outbox; the table exists only when delivery with retries is on. Every call is one
// statement. Errors: "回调队列操作失败: %w".
class OutboxRepository {
 public:
  explicit OutboxRepository(database::Database& db) : db_(db) {}

  // Queues a book's price, due at `dueAt`, replacing the book's pending one (its tries start
  // over). Returns the decision record of the replaced price, if one was pending.
  Result<std::optional<int64_t>> put(const OutboxItem& item, int64_t dueAt) const;
  // The item due first at `now` or before, if any.
  Result<std::optional<OutboxItem>> nextDue(int64_t now) const;
  // When the earliest item is due; nullopt when the outbox is empty.
  Result<std::optional<int64_t>> earliest() const;
  // After a failed try of price `seq`: its count and when it is tried again. No change when a newer
  // price replaced it meanwhile.
  Status retryLater(int64_t goodsId, int64_t seq, int64_t tries, int64_t nextAt) const;
  // Removes price `seq` of the book (delivered or given up); a newer price stays.
  Status remove(int64_t goodsId, int64_t seq) const;
  // Removes the book's pending price if it is this one (the same amounts): a resend delivered it.
  Status removeDelivered(int64_t goodsId, int64_t salePrice, int64_t cost) const;
  // Makes every item due at `now` (at start: the shop may be back while the service was down).
  Status dueAll(int64_t now) const;
  // How many callbacks wait.
  Result<int64_t> count() const;

 private:
  database::Database& db_;
};

}  // namespace pricing::repository
