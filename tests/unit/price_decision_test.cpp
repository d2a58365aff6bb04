/*
 * Checks the pricing decision as a plain function of a book, an optional new price and a search
 * result, with no database or network. Small builders make the inputs, and tables of cases run
 * them through decide and then outcomeOf, which turns the decision into the recorded word. The
 * first test follows the ways to a price or a failure, the second the precedence of outside
 * failures, the third the guards that hold back a price that moves too far.
 */
#include "service/price_decision.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace pricing::service {
namespace {

// finalPrice, the stored price that the drop and rise guards compare with, is not set here; the
// guard test fills it in afterwards.
model::GoodsPricing book(double placeholderDown, double minShipping, double minPrice) {
  model::GoodsPricing b;
  b.placeholderDownPrice = placeholderDown;
  b.minShippingFee = minShipping;
  b.minPrice = minPrice;
  return b;
}

SearchResult listing(double price, double shipping) { return {.listing = FoundListing{price, shipping}}; }
// The error text is the same for each kind, so a "refused" instead of a "failed" outcome can come
// from the kind alone.
SearchResult nothing(const char* kind = model::search_failure::kNoListing) {
  return {.error = "查询失败，没有数据！", .failure = kind};
}

// The decision over the cases that matter: a listing through the formula and its floor, no
// listing with and without a new price, margins that eat the price, a new price below the floor
// (raised to it) or one the shop cannot be told, and a refusal.
TEST(Decide, EveryWayToAPriceOrAFailure) {
  using F = Decision::Failure;
  struct Case {
    const char* name;
    model::GoodsPricing book;
    // 0 stands for no new price.
    double newPrice;
    SearchResult search;
    F failure;
    double finalPrice;
    // True when the floor raised the price, false when a formula price stood without it, and empty
    // when there was no formula price and the floor changed nothing.
    std::optional<bool> floorApplied;
    const char* outcome;
    std::vector<std::string> notes;
  };
  // The formula is price + shipping - placeholderDownPrice - minShippingFee: "found" gives 25.8 +
  // 6 - 1 - 5 = 25.8, and 8 + 0 - 1 - 5 = 2 is raised to 9.9. A new price skips the margins but
  // not the floor: 7.5 stays 7.5 over a floor of 5 and becomes 9.9 over 9.9. 10.125 is exact in
  // binary, so it is a true tie and rounds to 10.12.
  const Case cases[] = {
      {"found", book(1, 5, 9.9), 0, listing(25.8, 6), F::none, 25.8, false, "priced", {}},
      {"found below the floor", book(1, 5, 9.9), 0, listing(8, 0), F::none, 9.9, true, "priced", {}},
      {"half a cent rounds to even", book(0, 0, 0), 0, listing(10.125, 0), F::none, 10.12, false, "priced", {}},
      {"nothing found, no new price", book(1, 5, 9.9), 0, nothing(), F::searchFailed, 0, std::nullopt, "failed",
       {"查询失败，没有数据！"}},
      {"refused, no new price", book(1, 5, 9.9), 0, nothing(model::search_failure::kRefused), F::searchFailed, 0,
       std::nullopt, "refused", {"查询失败，没有数据！"}},
      {"nothing found, new price", book(1, 5, 5), 7.5, nothing(), F::none, 7.5, std::nullopt, "fallback",
       {"查询失败，没有数据！"}},
      {"nothing found, new price below the floor", book(1, 5, 9.9), 7.5, nothing(), F::none, 9.9, true, "fallback",
       {"查询失败，没有数据！"}},
      {"refused, new price", book(0, 0, 1), 7.5, nothing(model::search_failure::kRefused), F::none, 7.5,
       std::nullopt, "fallback", {"查询失败，没有数据！"}},
      {"margins eat the price", book(2, 5, 0), 0, listing(3, 4), F::unusablePrice, 0, false, "failed",
       {"计算价格无效(final_price=0.00)"}},
      {"margins eat the price, new price", book(1, 5, 0), 4.25, listing(3, 0), F::none, 4.25, true, "fallback",
       {"计算价格无效(final_price=0.00)"}},
      {"a new price below a floor of 0", book(0, 0, 0), -5, nothing(), F::unusablePrice, 0, true, "failed",
       {"查询失败，没有数据！", "计算价格无效(final_price=0.00)"}},
      {"an infinite floor, new price", book(0, 0, INFINITY), 19.99, listing(3, 0), F::unusablePrice, INFINITY, true,
       "failed", {"计算价格无效(final_price=+Inf)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decision d = decide(c.book, c.newPrice, c.search);
    EXPECT_EQ(d.failure, c.failure);
    // After a failed search without a new price, the 0 in the table is just a filler and is not
    // checked.
    if (c.failure != F::searchFailed) {
      EXPECT_EQ(d.finalPrice, c.finalPrice);
    }
    EXPECT_EQ(d.floorApplied, c.floorApplied);
    // Both flags are false: no store failure and no missing token, so the word comes from the
    // decision itself.
    EXPECT_STREQ(outcomeOf(d, false, false), c.outcome);
    EXPECT_EQ(d.notes, c.notes);
    // A fallback price owes nothing to a listing, so no listing amounts may remain, even where one
    // was found and its price proved unusable.
    if (d.usedNewPrice) {
      EXPECT_EQ(d.price + d.shippingFee, 0);
    }
  }
}

// What comes before the decision wins: a store that failed, then a search that never went out.
TEST(Decide, OutcomeOfStoreFailureAndNoToken) {
  // A decision that did find a price, so the words below can come only from the flags; with both
  // set, the store failure wins.
  const Decision found = decide(book(0, 0, 0), 0, listing(10, 0));
  EXPECT_STREQ(outcomeOf(found, true, true), "store_failed");
  EXPECT_STREQ(outcomeOf(found, false, true), "no_token");
  // With no token the log names the failure, the record its cause.
  const Decision none = decide(book(0, 0, 0), 0,
                               {.error = "没有可用的token", .recordedError = "没有可用的token: no such table"});
  EXPECT_EQ(none.searchError, "没有可用的token");
  EXPECT_EQ(none.notes, std::vector<std::string>{"没有可用的token: no such table"});
}


// The guard rails: at, just under and just over each limit; the outlier guard only with 3 listings
// or more, its median of the two middle ones for an even count; no drop or rise guard without a
// stored price; the new price never held.
TEST(Decide, GuardRailsHoldWhatMovesTooFar) {
  using G = PriceHold::Guard;
  // With margins and floor at 0 the listing's price passes through unchanged, so the percentages
  // follow directly from it and the stored price.
  auto priced = [](double stored) {
    model::GoodsPricing b = book(0, 0, 0);
    b.finalPrice = stored;
    return b;
  };
  // The totals include the chosen listing itself, so it counts both towards the minimum of 3 and
  // in the median.
  auto among = [](double price, std::vector<double> totals) {
    SearchResult r = listing(price, 0);
    r.listingTotals = std::move(totals);
    return r;
  };
  // Each set switches on one guard, so a hold cannot come from another one.
  const config::PriceGuards drop30{.maxDropPercent = 30, .maxRisePercent = std::nullopt, .outlierPercent = std::nullopt};
  const config::PriceGuards rise100{.maxDropPercent = std::nullopt, .maxRisePercent = 100, .outlierPercent = std::nullopt};
  const config::PriceGuards outlier50{.maxDropPercent = std::nullopt, .maxRisePercent = std::nullopt, .outlierPercent = 50};
  struct Case {
    const char* name;
    model::GoodsPricing book;
    double newPrice;
    SearchResult search;
    config::PriceGuards guards;
    std::optional<G> held;
    const char* reason;
  };
  // A limit holds only what goes beyond it: from 10, 7 is a drop of exactly 30% and passes, while
  // 6.99 is 30.1% and is held. For the outlier guard, {4, 10, 12} has the median 10, and 4 lies
  // 60% below it; {4.9, 9, 11, 30} has (9 + 11) / 2 = 10, and 4.9 lies 51% below.
  const Case cases[] = {
      {"drop exactly at the limit", priced(10), 0, listing(7, 0), drop30, std::nullopt, ""},
      {"drop a cent under the limit", priced(10), 0, listing(7.01, 0), drop30, std::nullopt, ""},
      {"drop a cent over the limit", priced(10), 0, listing(6.99, 0), drop30, G::maxDrop, "降幅30.1%超过30%"},
      {"drop by half", priced(100), 0, listing(58, 0), drop30, G::maxDrop, "降幅42%超过30%"},
      {"a rise is no drop", priced(10), 0, listing(50, 0), drop30, std::nullopt, ""},
      {"no stored price: no drop guard", priced(0), 0, listing(1, 0), drop30, std::nullopt, ""},
      {"rise exactly at the limit", priced(10), 0, listing(20, 0), rise100, std::nullopt, ""},
      {"rise a cent under the limit", priced(10), 0, listing(19.99, 0), rise100, std::nullopt, ""},
      {"rise a cent over the limit", priced(10), 0, listing(20.01, 0), rise100, G::maxRise, "涨幅100.1%超过100%"},
      {"fivefold", priced(10), 0, listing(50, 0), rise100, G::maxRise, "涨幅400%超过100%"},
      {"no stored price: no rise guard", priced(0), 0, listing(500, 0), rise100, std::nullopt, ""},
      {"outlier among 3", priced(0), 0, among(4, {4, 10, 12}), outlier50, G::outlier, "低于中位数60%"},
      {"exactly half the median", priced(0), 0, among(5, {5, 10, 12}), outlier50, std::nullopt, ""},
      {"a cent above half the median", priced(0), 0, among(5.01, {5.01, 10, 12}), outlier50, std::nullopt, ""},
      {"a cent below half the median", priced(0), 0, among(4.99, {4.99, 10, 12}), outlier50, G::outlier,
       "低于中位数50.1%"},
      {"two listings: no outlier guard", priced(0), 0, among(1, {1, 10}), outlier50, std::nullopt, ""},
      {"even count: mean of the middle two", priced(0), 0, among(4.9, {4.9, 9, 11, 30}), outlier50, G::outlier,
       "低于中位数51%"},
      {"even count, just inside", priced(0), 0, among(5, {5, 9, 11, 30}), outlier50, std::nullopt, ""},
      {"new price is the seller's own", priced(0), 7.5, nothing(), outlier50, std::nullopt, ""},
      {"no guard set", priced(10), 0, listing(1, 0), {}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decision d = decide(c.book, c.newPrice, c.search, c.guards);
    // A held price is not a failure: the decision still carries a usable price next to the hold.
    EXPECT_EQ(d.failure, Decision::Failure::none);
    // Must be an ASSERT: once both agree, the checks after the branch can read d.hold and c.held
    // without finding one of them empty.
    ASSERT_EQ(d.hold.has_value(), c.held.has_value());
    if (!d.hold) {
      EXPECT_NE(std::string(outcomeOf(d, false, false)), "held");
      continue;
    }
    EXPECT_EQ(d.hold->guard, *c.held);
    EXPECT_EQ(d.hold->reason, c.reason);
    EXPECT_EQ(std::string(outcomeOf(d, false, false)), "held");
    // The proposal is what the formula gave: the guard changes nothing of it.
    EXPECT_EQ(d.finalPrice, decide(c.book, c.newPrice, c.search).finalPrice);
  }
}

}  // namespace
}  // namespace pricing::service
