/*
 * Turns what a repricing found into the wait before the next search and the new count of unchanged
 * results, working from its arguments alone.
 */
#include "service/reprice_schedule.hpp"

#include <algorithm>
#include <cmath>

namespace pricing::service {

RepriceStep nextReprice(double hours, RepriceFinding finding, int64_t unchangedBefore) {
  constexpr int64_t kMaxDoublings = 3;  // H, 2H, 4H, 8H
  const double base = std::max(hours, 0.0) * 3600;
  auto after = [](double seconds) { return std::chrono::seconds(static_cast<int64_t>(std::ceil(seconds))); };
  switch (finding) {
    case RepriceFinding::moved:
      return {after(base / 4), 0};
    case RepriceFinding::unchanged:
    case RepriceFinding::floorBound: {
      const int64_t k = std::max<int64_t>(unchangedBefore, 0) + 1;
      // With 6 hours and 2 unchanged before, k is 3 and the wait is 6 h * 4 = 24 h; past k = 4
      // only the count still grows.
      return {after(base * static_cast<double>(int64_t{1} << std::min(k - 1, kMaxDoublings))), k};
    }
    case RepriceFinding::firstPrice:
      return {after(base), 0};
    case RepriceFinding::failed:
      break;
  }
  return {after(base), std::max<int64_t>(unchangedBefore, 0)};
}

}  // namespace pricing::service
