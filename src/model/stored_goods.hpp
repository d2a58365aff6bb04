#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pricing::model {

// One goods_pricing row as it is stored, every column, for reading back. Amounts that are NULL
// are nullopt; a NULL text reads as empty and a NULL count as 0.
struct StoredGoods {
  int64_t id = 0;
  std::string isbn, bookName, author, publishing, outId, quality;
  int64_t queryIndex = 0;
  std::string userId;
  std::optional<double> price, shippingFee, placeholderDownPrice, minShippingFee, minPrice, finalPrice;
  int64_t failCount = 0;
  std::string createdAt, updatedAt;  // as SQLite's CURRENT_TIMESTAMP writes them, UTC
  bool held = false;                 // a new price waits for the seller's review (guard rails)
  bool paused = false;               // the seller paused it: never picked until resumed

  // Where the book stands: "paused" while the seller has it paused, "held" while a new price waits for review, "priced" once it has a final price (0 counts as none: the cycle picks
  // such a row again), "failing" while it waits with failures counted, else "waiting". The same
  // conditions in C++ as database::GoodsStates (database/goods_states.hpp) states in SQL for the
  // cycle, the indexes, the counts and the stock's filters: a change there is a change here.
  const char* status() const {
    if (paused) return "paused";
    if (held) return "held";
    if (finalPrice && *finalPrice != 0) return "priced";
    return failCount > 0 ? "failing" : "waiting";
  }
};

}  // namespace pricing::model
