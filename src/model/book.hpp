#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pricing::model {

// One book: a goods_pricing row, or a registration that is not stored yet. The one record of a
// book from the form or JSON that brings it to the page, the export and the decision that prices
// it. An amount is nullopt where the column is NULL: a registration's prices, a row written by
// another program. A NULL text reads as empty and a NULL count as 0, except where the cycle picks
// a row (the repository says which reads accept NULL).
struct Book {
  int64_t id = 0;
  std::string isbn, bookName, author, publishing, outId, quality;
  int64_t queryIndex = 0;
  std::string userId;
  std::optional<double> price, shippingFee;  // of the listing it was last priced from
  int64_t failCount = 0;
  std::optional<double> placeholderDownPrice, minShippingFee, minPrice;  // the book's margins and floor
  std::optional<double> finalPrice;                                      // the price the shop was given
  std::string createdAt, updatedAt;  // as SQLite's CURRENT_TIMESTAMP writes them, UTC
  bool held = false;                 // a new price waits for the seller's review (guard rails)
  bool paused = false;               // the seller paused it: never picked until resumed

  // The amounts as the price formula reads them: a NULL counts as 0.
  double placeholderDown() const { return placeholderDownPrice.value_or(0); }
  double leastShipping() const { return minShippingFee.value_or(0); }
  double floor() const { return minPrice.value_or(0); }
  double storedPrice() const { return finalPrice.value_or(0); }

  // Where the book stands: "paused" while the seller has it paused, "held" while a new price waits
  // for review, "priced" once it has a final price (0 counts as none: the cycle picks such a row
  // again), "failing" while it waits with failures counted, else "waiting". The same conditions
  // in C++ as database::GoodsStates (database/goods_states.hpp) states in SQL for the cycle, the
  // indexes, the counts and the stock's filters: a change there is a change here.
  const char* status() const {
    if (paused) return "paused";
    if (held) return "held";
    if (finalPrice && *finalPrice != 0) return "priced";
    return failCount > 0 ? "failing" : "waiting";
  }
};

// The names the registration and the pick give a book where they meet the outside.
using QueryRequest = Book;  // a registration as the handler hands it to the service
using GoodsPricing = Book;  // a row as the pick gives it to the cycle

}  // namespace pricing::model
