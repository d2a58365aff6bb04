#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "model/pricing_attempt.hpp"
#include "model/records.hpp"

namespace pricing::service {

// How a price is computed: a pure function of the book, the new price setting and what the search
// found. No I/O, no clock, no lock; the pricing cycle and the preview are its shells (they search,
// store, post and record what it decides).

// The chosen listing's amounts, as the search gives them (a listing without shipping entries has
// a shipping fee of 0).
struct FoundListing {
  double price = 0;
  double shippingFee = 0;
};

// What a search came to, as the decision needs it: the chosen listing, or the failure's text as
// the log gives it and why (one of model::search_failure; nullptr when no search went out).
struct SearchResult {
  std::optional<FoundListing> listing = std::nullopt;
  std::string error = {};
  std::string recordedError = {};  // the record's text of the failure when it says more (empty: error)
  const char* failure = nullptr;
  // Price plus shipping of every listing in the answer, in its order (for the outlier guard; may
  // be left empty when that guard is off).
  std::vector<double> listingTotals = {};
};

// Why a guard rail held a new price back for the seller's review.
struct PriceHold {
  enum class Guard { maxDrop, maxRise, outlier };
  Guard guard = Guard::maxDrop;
  double percent = 0;  // the move (drop, rise) or the distance below the median, in percent
  double limit = 0;    // the setting it went beyond
  std::optional<double> storedPrice;  // the price it would replace (none: a first pricing)
  std::optional<double> median;       // outlier: the answer's median price plus shipping
  std::string reason;                 // in the seller's words: "降幅42%超过30%", "低于中位数61%"
};
const char* guardName(PriceHold::Guard g);  // "max_drop", "max_rise", "outlier"

// The decision, before anything is stored or posted.
struct Decision {
  enum class Failure { none, searchFailed, unusablePrice };
  Failure failure = Failure::none;  // the cycle counts one more failure against the book
  std::string searchError;          // searchFailed: why, as the search gave it
  bool usedNewPrice = false;        // the new price stands in for the listing's
  bool refused = false;             // the marketplace refused the search (the token's doing)
  // What is stored (and posted): the listing's amounts (0 with the new price) and the final price;
  // on a failure finalPrice is the unusable amount.
  double price = 0, shippingFee = 0, finalPrice = 0;
  // The formula's steps for the record: set when a listing went through it (the listing's amounts
  // even when the new price then stood in for them).
  std::optional<double> listingPrice, listingShippingFee, total;
  std::optional<bool> floorApplied;  // also true when the new price was raised to the floor
  std::vector<std::string> notes;    // the failures met, in order, as the record keeps them
  // A guard rail tripped: the price (usable, from a listing) is proposed to the seller, not stored.
  std::optional<PriceHold> hold;
};

// The decision for `book` (its margins: placeholderDownPrice, minShippingFee, minPrice; a NULL is
// 0) given the new price (0: none; a priced book is given 0, so that a failed search keeps its
// price) and what the search found:
// - a listing goes through the formula (priceSteps); an amount the shop cannot be told
//   (isUsablePrice) falls back to the new price when one is set, else counts a failure;
// - no listing: the new price when one is set, else a failure;
// - the new price is never below the book's floor: the floor, rounded to cents, stands in for it;
//   and it too must be usable, or a failure is counted.
// Last, the guard rails (all off by default): a usable price from a listing is held when it lies
// more than maxDropPercent below or maxRisePercent above the book's stored final price (a book
// with one), or when, among 3 listings or more, the chosen one's price plus shipping lies more
// than outlierPercent below the median of them all. A move exactly at a limit passes.
Decision decide(const model::GoodsPricing& book, double newPrice, const SearchResult& search,
                const config::PriceGuards& guards = {});

// The outcome a decided cycle records (model::outcome); the first that applies wins: a decision
// that could not be stored, a search that never went out, a counted failure (refused by the
// marketplace, or another), a price held by a guard rail, the new price, the listing's price.
const char* outcomeOf(const Decision& d, bool storeFailed, bool noToken);

// The formula's steps for a found listing: total = (price + shipping - placeholderDown) -
// minShipping; floored at minPrice (floorApplied); finalPrice rounded to cents through "%.2f".
struct PriceSteps {
  double total = 0;
  bool floorApplied = false;
  double finalPrice = 0;
};
PriceSteps priceSteps(double price, double shippingFee, double placeholderDownPrice, double minShippingFee,
                      double minPrice);

// The final price of a found listing (priceSteps' finalPrice).
double computeFinalPrice(double price, double shippingFee, double placeholderDownPrice, double minShippingFee,
                         double minPrice);

// amount × 100 rounded to the nearest integer, halves away from zero; NaN and products beyond the
// int64 range saturate.
int64_t toHundredths(double amount);

// Whether the shop can be told this amount as a price: finite, and at least one hundredth once
// rounded without saturating. A cycle whose price is not usable stores nothing and posts nothing.
bool isUsablePrice(double amount);

// A number text as the price texts are read back ("12.50", "inf"); anything else is 0.
double readAmount(const std::string& text);

}  // namespace pricing::service
