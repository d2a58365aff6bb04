#pragma once

#include <chrono>
#include <cstdint>

namespace pricing::service {

// What a repricing of a priced book found (reprice_adaptive).
enum class RepriceFinding {
  firstPrice,  // the book had no price before: nothing is known of its market yet
  moved,       // the price moved
  unchanged,   // the same price again
  floorBound,  // held at its floor by a market below it: waits as one that did not move
  failed,      // no usable price this time: the book keeps its price
};

// When a book is searched again, and its count of unchanged repricings in a row from then on.
struct RepriceStep {
  std::chrono::seconds wait;
  int64_t unchanged = 0;
};

// With reprice_after_hours H: a moved price is due after H/4; each repricing in a row that found
// the same price (or the floor under a market below it) doubles the wait, H, 2H, 4H, then 8H for
// good; a first price and a failed search wait H, the count as it was. Pure.
RepriceStep nextReprice(double hours, RepriceFinding finding, int64_t unchangedBefore);

}  // namespace pricing::service
