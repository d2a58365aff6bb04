#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "config/config.hpp"
#include "model/book.hpp"
#include "repository/goods_repository.hpp"

namespace pricing::service {

// What a change of a book's margins would do to its price before the change is made: the book's
// newest recorded listings (the decision record of its last search that found a listing, see
// GoodsRepository::eachWithListings) go through the decision again (decide) with the margins set and
// the guard rails in force. Nothing is searched, stored or posted. The new price setting plays no
// part: a book whose listings give no usable price has no proposal (a cycle would keep its price,
// or give a book without one the new price).

// The margins a what-if sets on every book it takes; nullopt keeps the book's own.
struct WhatIfSet {
  std::optional<double> minPrice = std::nullopt, placeholderDownPrice = std::nullopt, minShippingFee = std::nullopt;
  std::optional<int64_t> queryIndex = std::nullopt;

  bool empty() const { return !minPrice && !placeholderDownPrice && !minShippingFee && !queryIndex; }
};

// What the decision would come to for one book.
struct WhatIfBook {
  int64_t id = 0;
  std::string bookName = {};
  bool hasListings = false;                       // it has a record of a search that found a listing
  std::optional<double> current = std::nullopt;   // the stored final price; none when it has no usable one
  std::optional<double> proposed = std::nullopt;  // the decision's price; none when no usable one
  bool held = false;                              // a guard rail would hold the proposal for review
  std::string why = {};                           // what the decision did, in the seller's words
};

// The what-if of one book: `listings` is the JSON array of its newest record (nullopt: none). The
// listing is picked among the recorded ones as the search picks it among the answer's
// (pickedPosition), and read as the cycle reads it: when the record was cut at kRecordedListings
// and the pick falls beyond it (a query index past the kept ones, or "the last" of an answer that
// may have had more), the listing is unknown and there is no proposal.
WhatIfBook whatIfBook(const model::Book& book, const WhatIfSet& set, std::optional<std::string_view> listings,
                      const config::PriceGuards& guards);

// The histogram's edges in percent of the current price; a bucket holds from <= change < to, with
// one more, from 0 to 0, for the prices left exactly as they are (0 < change < 5 is then the next).
inline constexpr double kWhatIfEdges[] = {-50, -20, -10, -5, 0, 5, 10, 20, 50};
// How many of the largest moves a what-if answers.
inline constexpr size_t kWhatIfLargest = 50;
// How many books a what-if reads from the database at a time: the database is let go between
// pages, and memory follows the page, not the stock.
inline constexpr int64_t kWhatIfPage = 1000;

struct WhatIfBucket {
  std::optional<double> from = std::nullopt, to = std::nullopt;  // nullopt: open
  int64_t count = 0;
};

// The what-if of many books.
struct WhatIfSummary {
  int64_t matched = 0;       // books taken
  int64_t withListings = 0;  // of them, books with recorded listings
  // Books whose proposal differs from the current price (a first price too); up and down count
  // those with a current price.
  int64_t changed = 0, up = 0, down = 0;
  int64_t held = 0;  // proposals a guard rail would hold
  // Over the books with listings, in hundredths: their current prices (none counts 0), and their
  // proposals, a book without one counting its current price.
  int64_t sumBefore = 0, sumAfter = 0;
  std::vector<WhatIfBucket> histogram;  // the books with a current price and a proposal
  std::vector<WhatIfBook> largest;      // the largest moves in hundredths, largest first (then by id)
  std::vector<int64_t> notFound;        // the ids given that have no book, in the order given
};

// Adds up what-ifs one book at a time; keeps only kWhatIfLargest books, whatever their number.
class WhatIfTally {
 public:
  WhatIfTally();
  void add(WhatIfBook book);
  WhatIfSummary finish() &&;

 private:
  struct Move {
    int64_t size = 0;  // hundredths, unsigned
    WhatIfBook book;
  };
  // Orders the kept moves so that the smallest one (the first to give way) is on top.
  struct SmallerFirst {
    bool operator()(const Move& a, const Move& b) const;
  };
  WhatIfSummary sum_;
  std::priority_queue<Move, std::vector<Move>, SmallerFirst> largest_;
};

// Which books a what-if takes: the ids given, or those the list's filter finds.
struct WhatIfSelection {
  std::optional<std::vector<int64_t>> ids = std::nullopt;
  repository::StockFilter filter = {};
};

// The what-if over the selection, read a page at a time in one pass (newest first).
// Error: the read's ("查询记录失败: %w").
Result<WhatIfSummary> runWhatIf(const repository::GoodsRepository& goods, const WhatIfSelection& selection,
                                const WhatIfSet& set, const config::PriceGuards& guards);

}  // namespace pricing::service
