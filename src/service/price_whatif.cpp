#include "service/price_whatif.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <limits>
#include <span>
#include <unordered_set>

#include "common/text.hpp"
#include "service/attempt_record.hpp"
#include "service/marketplace_client.hpp"
#include "service/price_decision.hpp"

namespace pricing::service {

namespace {

// A listing's amount as the cycle hands it to the decision: the search gives it as a text with two
// decimals (search_answer.cpp), which the cycle reads back.
double asTheSearchGivesIt(double amount) { return readAmount(formatFixed2(amount)); }

std::string listingText(int64_t position) { return "第" + std::to_string(position) + "条在售"; }

model::Book withSet(const model::Book& book, const WhatIfSet& set) {
  model::Book b = book;
  if (set.minPrice) b.minPrice = set.minPrice;
  if (set.placeholderDownPrice) b.placeholderDownPrice = set.placeholderDownPrice;
  if (set.minShippingFee) b.minShippingFee = set.minShippingFee;
  if (set.queryIndex) b.queryIndex = *set.queryIndex;
  return b;
}

}  // namespace

WhatIfBook whatIfBook(const model::Book& book, const WhatIfSet& set, std::optional<std::string_view> listings,
                      const config::PriceGuards& guards) {
  WhatIfBook r{.id = book.id, .bookName = book.bookName};
  if (isUsablePrice(book.storedPrice())) r.current = book.storedPrice();
  if (!listings) {
    r.why = "没有查询记录";
    return r;
  }
  auto seen = readListingAmounts(*listings);
  if (seen && seen->empty()) {
    r.why = "没有查询记录";
    return r;
  }
  r.hasListings = true;
  if (!seen) {
    r.why = "查询记录无法读取";
    return r;
  }
  const model::Book b = withSet(book, set);
  const auto kept = static_cast<int64_t>(seen->size());
  // A record that kept fewer listings than it may keep holds the whole answer; one that kept as
  // many may have been cut, and a pick past its end is a listing nobody wrote down.
  const bool wholeAnswer = seen->size() < kRecordedListings;
  if (!wholeAnswer && !(b.queryIndex >= 1 && b.queryIndex <= kept)) {
    r.why = "记录只存了前" + std::to_string(kept) + "条在售, " +
            (b.queryIndex >= 1 ? "没有" + listingText(b.queryIndex) : std::string("不知道最后一条"));
    return r;
  }
  const int64_t position = pickedPosition(b.queryIndex, kept);
  const RecordedListing& chosen = (*seen)[static_cast<size_t>(position - 1)];
  SearchResult found;
  found.listing = FoundListing{.price = asTheSearchGivesIt(chosen.price),
                               .shippingFee = chosen.shippingFee ? asTheSearchGivesIt(*chosen.shippingFee) : 0};
  // As the cycle weighs them: each listing's amounts as the answer gave them.
  if (guards.outlierPercent) {
    for (const RecordedListing& l : *seen) found.listingTotals.push_back(l.price + l.shippingFee.value_or(0));
  }
  // No new price: a book priced already is given none by the cycle either, and one without a price
  // would get the seller's setting, which is not what the what-if is asked about.
  const Decision d = decide(b, 0, found, guards);
  if (d.failure != Decision::Failure::none) {
    r.why = "计算价格无效(" + formatFixed2(d.finalPrice) + ")";
    return r;
  }
  r.proposed = d.finalPrice;
  if (d.hold) {
    r.held = true;
    r.why = "待审核: " + d.hold->reason;
  } else if (d.floorApplied.value_or(false)) {
    r.why = listingText(position) + "低于底价, 按底价";
  } else {
    r.why = "按" + listingText(position) + "计算";
  }
  return r;
}

namespace {

// Sums of hundredths that stop at the int64 limits instead of wrapping.
int64_t addHundredths(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  if (b < 0 && a < std::numeric_limits<int64_t>::min() - b) return std::numeric_limits<int64_t>::min();
  return a + b;
}

// The unchanged prices' bucket comes right after the one that ends at 0.
constexpr size_t kUnchangedBucket = 5;
static_assert(kWhatIfEdges[kUnchangedBucket - 1] == 0);

// The bucket of a move from `before` to `after` hundredths (before > 0).
size_t bucketOf(int64_t before, int64_t after) {
  if (after == before) return kUnchangedBucket;
  const double percent = static_cast<double>(after - before) * 100 / static_cast<double>(before);
  const auto edge = std::upper_bound(std::begin(kWhatIfEdges), std::end(kWhatIfEdges), percent);
  const auto k = static_cast<size_t>(edge - std::begin(kWhatIfEdges));
  // The buckets below 0 come first, then the unchanged one, then those above.
  return k < kUnchangedBucket ? k : k + 1;
}

}  // namespace

bool WhatIfTally::SmallerFirst::operator()(const Move& a, const Move& b) const {
  // Of two moves of one size, the later book gives way first.
  return a.size != b.size ? a.size > b.size : a.book.id < b.book.id;
}

WhatIfTally::WhatIfTally() {
  std::optional<double> from;
  for (double edge : kWhatIfEdges) {
    sum_.histogram.push_back({.from = from, .to = edge, .count = 0});
    if (edge == 0) sum_.histogram.push_back({.from = 0.0, .to = 0.0, .count = 0});
    from = edge;
  }
  sum_.histogram.push_back({.from = from, .to = std::nullopt, .count = 0});
}

void WhatIfTally::add(WhatIfBook book) {
  ++sum_.matched;
  if (!book.hasListings) return;
  ++sum_.withListings;
  const int64_t before = book.current ? toHundredths(*book.current) : 0;
  const int64_t after = book.proposed ? toHundredths(*book.proposed) : before;
  sum_.sumBefore = addHundredths(sum_.sumBefore, before);
  sum_.sumAfter = addHundredths(sum_.sumAfter, after);
  if (!book.proposed) return;
  if (book.held) ++sum_.held;
  if (book.current) {
    ++sum_.histogram[bucketOf(before, after)].count;
    if (after == before) return;
    ++(after > before ? sum_.up : sum_.down);
  }
  ++sum_.changed;
  // Both amounts are usable prices (0 < hundredths < the int64 limit): the difference fits.
  Move move{.size = after > before ? after - before : before - after, .book = {}};
  move.book.id = book.id;
  // Most books of a large stock move less than the 50 kept: they are passed by without a copy.
  if (largest_.size() == kWhatIfLargest && !SmallerFirst{}(move, largest_.top())) return;
  move.book = std::move(book);
  largest_.push(std::move(move));
  if (largest_.size() > kWhatIfLargest) largest_.pop();
}

WhatIfSummary WhatIfTally::finish() && {
  sum_.largest.resize(largest_.size());
  for (auto slot = sum_.largest.rbegin(); slot != sum_.largest.rend(); ++slot) {
    // top() is const: its book is copied, a few dozen times per what-if.
    *slot = largest_.top().book;
    largest_.pop();
  }
  return std::move(sum_);
}

Result<WhatIfSummary> runWhatIf(const repository::GoodsRepository& goods, const WhatIfSelection& selection,
                                const WhatIfSet& set, const config::PriceGuards& guards) {
  WhatIfTally tally;
  int64_t onPage = 0;
  std::vector<int64_t> found;  // with ids: the books read
  const repository::BookListingsFn add = [&](const model::Book& book, std::optional<std::string_view> listings) {
    ++onPage;
    if (selection.ids) found.push_back(book.id);
    tally.add(whatIfBook(book, set, listings, guards));
  };
  if (!selection.ids) {
    std::optional<int64_t> before;
    do {
      onPage = 0;
      auto last = goods.eachWithListings(selection.filter, kWhatIfPage, before, add);
      if (!last) return std::unexpected(last.error());
      before = *last;
    } while (onPage == kWhatIfPage);
    return std::move(tally).finish();
  }
  // Each id once, newest first, as a filter's books come.
  std::vector<int64_t> ids = *selection.ids;
  std::sort(ids.begin(), ids.end(), std::greater<>());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (size_t start = 0; start < ids.size(); start += static_cast<size_t>(kWhatIfPage)) {
    const size_t n = std::min(ids.size() - start, static_cast<size_t>(kWhatIfPage));
    if (auto st = goods.eachWithListings(std::span<const int64_t>(ids).subspan(start, n), add); !st)
      return std::unexpected(st.error());
  }
  WhatIfSummary summary = std::move(tally).finish();
  std::sort(found.begin(), found.end());
  std::unordered_set<int64_t> reported;
  for (int64_t id : *selection.ids) {
    if (!std::binary_search(found.begin(), found.end(), id) && reported.insert(id).second)
      summary.notFound.push_back(id);
  }
  return summary;
}

}  // namespace pricing::service
