#include "service/price_decision.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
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

const char* guardName(PriceHold::Guard g) {
  switch (g) {
    case PriceHold::Guard::maxDrop:
      return "max_drop";
    case PriceHold::Guard::maxRise:
      return "max_rise";
    case PriceHold::Guard::outlier:
      return "outlier";
  }
  return "";
}

namespace {

// A percentage as the seller reads it: whole when it is, else to one decimal ("42", "30.5").
std::string percentText(double p) {
  const double tenths = std::round(p * 10);
  if (std::fmod(tenths, 10) == 0) return std::to_string(static_cast<int64_t>(tenths / 10));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", tenths / 10);
  return buf;
}

// The median of the amounts (the mean of the two middle ones for an even count).
double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The first guard rail the price trips, if any. Moves are compared in hundredths, as the shop
// sees the prices: 10.00 → 7.00 is a drop of exactly 30 %.
std::optional<PriceHold> guardHold(const model::GoodsPricing& book, const Decision& d, const SearchResult& search,
                                   const config::PriceGuards& guards) {
  if (isUsablePrice(book.storedPrice())) {
    const double stored = static_cast<double>(toHundredths(book.storedPrice()));
    const double proposed = static_cast<double>(toHundredths(d.finalPrice));
    const double change = (proposed - stored) * 100;  // percent × stored
    if (guards.maxDropPercent && -change > *guards.maxDropPercent * stored) {
      const double pct = -change / stored;
      return PriceHold{.guard = PriceHold::Guard::maxDrop,
                       .percent = pct,
                       .limit = *guards.maxDropPercent,
                       .storedPrice = book.storedPrice(),
                       .median = std::nullopt,
                       .reason = "降幅" + percentText(pct) + "%超过" + percentText(*guards.maxDropPercent) + "%"};
    }
    if (guards.maxRisePercent && change > *guards.maxRisePercent * stored) {
      const double pct = change / stored;
      return PriceHold{.guard = PriceHold::Guard::maxRise,
                       .percent = pct,
                       .limit = *guards.maxRisePercent,
                       .storedPrice = book.storedPrice(),
                       .median = std::nullopt,
                       .reason = "涨幅" + percentText(pct) + "%超过" + percentText(*guards.maxRisePercent) + "%"};
    }
  }
  if (guards.outlierPercent && search.listingTotals.size() >= 3 && d.listingPrice) {
    const double chosen = *d.listingPrice + d.listingShippingFee.value_or(0);
    const double median = medianOf(search.listingTotals);
    if (median > 0 && (median - chosen) * 100 > *guards.outlierPercent * median) {
      const double pct = (median - chosen) * 100 / median;
      std::optional<double> stored;
      if (isUsablePrice(book.storedPrice())) stored = book.storedPrice();
      return PriceHold{.guard = PriceHold::Guard::outlier,
                       .percent = pct,
                       .limit = *guards.outlierPercent,
                       .storedPrice = stored,
                       .median = median,
                       .reason = "低于中位数" + percentText(pct) + "%"};
    }
  }
  return std::nullopt;
}

}  // namespace

Decision decide(const model::GoodsPricing& book, double newPrice, const SearchResult& search,
                const config::PriceGuards& guards) {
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
    const Fallback fallback = fallbackFor(newPrice, book.floor());
    d.finalPrice = fallback.price;
    if (fallback.raised) d.floorApplied = true;
    d.usedNewPrice = true;
  } else {
    d.price = search.listing->price;
    d.shippingFee = search.listing->shippingFee;
    const PriceSteps steps =
        priceSteps(d.price, d.shippingFee, book.placeholderDown(), book.leastShipping(), book.floor());
    d.finalPrice = steps.finalPrice;
    d.listingPrice = d.price;
    d.listingShippingFee = d.shippingFee;
    d.total = steps.total;
    d.floorApplied = steps.floorApplied;
    // A floor of 0 or less lets the margins eat the whole price, and an infinite floor leaves no
    // amount to post. Such a book is treated as not found: a stored 0 would keep it first in line
    // and post 0 on every tick, a negative amount would be posted as a price.
    if (!isUsablePrice(d.finalPrice) && newPrice != 0) {
      const Fallback fallback = fallbackFor(newPrice, book.floor());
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
    return d;
  }
  // The guards judge a price the market gave; the new price is the seller's own setting.
  if (!d.usedNewPrice && guards.any()) d.hold = guardHold(book, d, search, guards);
  return d;
}

const char* outcomeOf(const Decision& d, bool storeFailed, bool noToken) {
  const bool failureCounted = d.failure != Decision::Failure::none;
  return storeFailed                   ? model::outcome::kStoreFailed
         : noToken                     ? model::outcome::kNoToken
         : failureCounted && d.refused ? model::outcome::kRefused
         : failureCounted              ? model::outcome::kFailed
         : d.hold                      ? model::outcome::kHeld
         : d.usedNewPrice              ? model::outcome::kFallback
                                       : model::outcome::kPriced;
}

}  // namespace pricing::service
