#include "service/price_decision.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "common/text.hpp"

namespace pricing::service {

double readAmount(const std::string& text) {
  if (text.empty()) return 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  return (end && *end == '\0') ? v : 0;
}

PriceSteps priceSteps(double price, double shippingFee, double placeholderDownPrice, double minShippingFee,
                      double minPrice) {
  PriceSteps steps;
  steps.total = ((price + shippingFee) - placeholderDownPrice) - minShippingFee;
  steps.floorApplied = minPrice > steps.total;
  steps.finalPrice = readAmount(formatFixed2(steps.floorApplied ? minPrice : steps.total));
  return steps;
}

double computeFinalPrice(double price, double shippingFee, double placeholderDownPrice, double minShippingFee,
                         double minPrice) {
  return priceSteps(price, shippingFee, placeholderDownPrice, minShippingFee, minPrice).finalPrice;
}

int64_t toHundredths(double amount) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  double p = amount * 100;
  // A plain conversion of NaN or of a value outside the range is undefined; the hardware gives
  // the minimum for NaN, and the limits are the closest answer for the rest.
  if (std::isnan(p)) return std::numeric_limits<int64_t>::min();
  if (p >= kLimit) return std::numeric_limits<int64_t>::max();
  if (p < -kLimit) return std::numeric_limits<int64_t>::min();
  // Rounded, not truncated: 16.15 × 100 lies just below 1615, and a cent dropped there would have
  // the shop sell a book below its floor.
  return std::llround(p);
}

bool isUsablePrice(double amount) {
  int64_t hundredths = toHundredths(amount);
  return std::isfinite(amount) && hundredths > 0 && hundredths < std::numeric_limits<int64_t>::max();
}

namespace {

// The new price as a book is given it: never below the book's own floor, which then stands in for
// it, rounded to cents as a computed price is.
struct Fallback {
  double price = 0;
  bool raised = false;
};
Fallback fallbackFor(double newPrice, double minPrice) {
  if (!(minPrice > newPrice)) return {newPrice, false};
  return {readAmount(formatFixed2(minPrice)), true};
}

std::string unusableNote(double amount) { return "计算价格无效(final_price=" + formatFixed2(amount) + ")"; }

}  // namespace

Decision decide(const model::GoodsPricing& book, double newPrice, const SearchResult& search) {
  Decision d;
  // The texts compared, not their addresses: a copy of the same literal may live elsewhere.
  d.refused = search.failure && std::string_view(search.failure) == model::search_failure::kRefused;
  if (!search.listing) {
    d.notes.push_back(search.recordedError.empty() ? search.error : search.recordedError);
    // Nothing saved yet counts as settings of all zeros: a failure is counted.
    if (newPrice == 0) {
      d.failure = Decision::Failure::searchFailed;
      d.searchError = search.error;
      return d;
    }
    const Fallback fallback = fallbackFor(newPrice, book.MinPrice);
    d.finalPrice = fallback.price;
    if (fallback.raised) d.floorApplied = true;
    d.usedNewPrice = true;
  } else {
    d.price = search.listing->price;
    d.shippingFee = search.listing->shippingFee;
    const PriceSteps steps =
        priceSteps(d.price, d.shippingFee, book.PlaceholderDownPrice, book.MinShippingFee, book.MinPrice);
    d.finalPrice = steps.finalPrice;
    d.listingPrice = d.price;
    d.listingShippingFee = d.shippingFee;
    d.total = steps.total;
    d.floorApplied = steps.floorApplied;
    // A floor of 0 or less lets the margins eat the whole price, and an infinite floor leaves no
    // amount to post. Such a book is treated as not found: a stored 0 would keep it first in line
    // and post 0 on every tick, a negative amount would be posted as a price.
    if (!isUsablePrice(d.finalPrice) && newPrice != 0) {
      const Fallback fallback = fallbackFor(newPrice, book.MinPrice);
      if (isUsablePrice(fallback.price)) {
        d.notes.push_back(unusableNote(d.finalPrice));
        d.price = 0;
        d.shippingFee = 0;
        d.finalPrice = fallback.price;
        d.usedNewPrice = true;
        if (fallback.raised) d.floorApplied = true;
      }
    }
  }
  if (!isUsablePrice(d.finalPrice)) {
    d.notes.push_back(unusableNote(d.finalPrice));
    d.failure = Decision::Failure::unusablePrice;
  }
  return d;
}

const char* outcomeOf(const Decision& d, bool storeFailed, bool noToken) {
  const bool failureCounted = d.failure != Decision::Failure::none;
  return storeFailed                   ? model::outcome::kStoreFailed
         : noToken                     ? model::outcome::kNoToken
         : failureCounted && d.refused ? model::outcome::kRefused
         : failureCounted              ? model::outcome::kFailed
         : d.usedNewPrice              ? model::outcome::kFallback
                                       : model::outcome::kPriced;
}

}  // namespace pricing::service
