// bench-reprice-drift: repricing on a drifting market, on a simulated clock (no waiting): the
// oldest-first repricing of reprice_after_hours against reprice_adaptive, same seed, same budget
// of searches per hour, for a simulated week.
//
// The market is the simulator's drift mode (tools/marketplace-sim/drift.hpp), stepped every 10
// simulated minutes. Each search prices a book through the service's own decision (decide) and,
// adaptive, sets its next due time through the service's own schedule (nextReprice). The pick is
// the cycle's order kept in a heap on the simulated clock (oldest price first; oldest due time
// first), since the database stamps its rows with the real clock. Books in the stock start priced
// right; a search goes out every 3600 / budget simulated seconds when a book is due.
//
// Price error of a book at a moment: |price in the shop - price decide gives on the market now| /
// that price (books with no listing on the market at that moment are left out). Printed: for each
// policy, the time-averaged error over all books, the share of book-samples more than 5 % off, the
// searches made; and to --csv the hourly mean error of each, for the plot.
//
// usage: bench-reprice-drift [--books 2000] [--budget 100] [--hours 6] [--days 7] [--seed 1]
//        [--bursts P] [--csv PATH]
// --bursts P: a stable book starts a burst of volatile moves with chance P per step (a price war,
// some 3 hours on average); 0, the default: books keep their kind all week.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <queue>
#include <string>
#include <vector>

#include "drift.hpp"
#include "service/price_decision.hpp"
#include "service/reprice_schedule.hpp"

namespace {

using pricing::service::RepriceFinding;

constexpr int kStepSeconds = 600;  // the market moves, and the error is sampled, every 10 minutes

struct Book {
  pricing::model::GoodsPricing row;
  sim::DriftBook market;
  double shopPrice = 0;
  int64_t unchanged = 0;
};

// The price the service's decision gives on the market now; nullopt when there is nothing to price.
std::optional<double> decided(const Book& b) {
  auto cheapest = b.market.cheapest();
  if (!cheapest) return std::nullopt;
  pricing::service::SearchResult found;
  found.listing = pricing::service::FoundListing{.price = *cheapest, .shippingFee = 0};
  const auto d = pricing::service::decide(b.row, 0, found, {});
  if (d.failure != pricing::service::Decision::Failure::none) return std::nullopt;
  return d.finalPrice;
}

struct Outcome {
  double meanError = 0, shareOff = 0;
  double volatileError = 0, stableError = 0;  // the mean error of each kind of book
  long volatileSearches = 0;
  long searches = 0;
  std::vector<double> hourly;  // the mean error of each simulated hour
};

Outcome run(bool adaptive, int books, double budget, double hours, int days, std::uint64_t seed, double bursts) {
  sim::DriftSettings settings;
  settings.seed = seed;
  settings.burstStart = bursts;
  std::vector<Book> stock;
  stock.reserve(static_cast<size_t>(books));
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  for (int i = 0; i < books; ++i) {
    Book b{.row = {}, .market = sim::DriftBook(settings, static_cast<std::uint64_t>(i))};
    b.row.id = i;
    // A third of the books have a floor near their market: a market that drops holds them there.
    const double start = b.market.cheapest().value_or(30);
    b.row.minPrice = unit(rng) < 1.0 / 3 ? start * 0.9 : 1.0;
    b.shopPrice = decided(b).value_or(start);
    stock.push_back(std::move(b));
  }
  // Who is due next: (time in seconds, book). Oldest-first: the time of the last price, the stock
  // priced evenly over the last `hours`; adaptive: the book's own due time, spread the same way.
  using Entry = std::pair<double, int>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> due;
  const double period = hours * 3600;
  for (int i = 0; i < books; ++i) {
    const double last = -period * unit(rng);
    due.emplace(adaptive ? last + period : last, i);
  }
  const double spacing = 3600 / budget;
  const long end = static_cast<long>(days) * 86400;
  Outcome out;
  double nextSearch = 0, errorSum = 0, hourSum = 0, volatileSum = 0, stableSum = 0;
  long samples = 0, off = 0, hourSamples = 0, volatileSamples = 0;
  for (long t = 0; t < end; t += kStepSeconds) {
    for (; nextSearch < static_cast<double>(t + kStepSeconds); nextSearch += spacing) {
      if (due.empty()) break;
      auto [at, i] = due.top();
      const bool isDue = adaptive ? at <= nextSearch : at + period <= nextSearch;
      if (!isDue) continue;  // the budget's turn goes unused
      due.pop();
      ++out.searches;
      Book& b = stock[static_cast<size_t>(i)];
      if (b.market.isVolatile()) ++out.volatileSearches;
      auto cheapest = b.market.cheapest();
      RepriceFinding finding = RepriceFinding::failed;
      if (cheapest) {
        pricing::service::SearchResult found;
        found.listing = pricing::service::FoundListing{.price = *cheapest, .shippingFee = 0};
        const auto d = pricing::service::decide(b.row, 0, found, {});
        if (d.failure == pricing::service::Decision::Failure::none) {
          const bool same = pricing::service::toHundredths(d.finalPrice) == pricing::service::toHundredths(b.shopPrice);
          finding = same ? RepriceFinding::unchanged
                         : d.floorApplied.value_or(false) ? RepriceFinding::floorBound : RepriceFinding::moved;
          b.shopPrice = d.finalPrice;
        }
      }
      if (adaptive) {
        const auto step = pricing::service::nextReprice(hours, finding, b.unchanged);
        b.unchanged = step.unchanged;
        due.emplace(nextSearch + static_cast<double>(step.wait.count()), i);
      } else {
        due.emplace(nextSearch, i);
      }
    }
    for (Book& b : stock) {
      if (auto want = decided(b)) {
        const double e = std::fabs(b.shopPrice - *want) / *want;
        errorSum += e;
        hourSum += e;
        ++samples;
        ++hourSamples;
        if (e > 0.05) ++off;
        if (b.market.isVolatile()) {
          volatileSum += e;
          ++volatileSamples;
        } else {
          stableSum += e;
        }
      }
      b.market.step();
    }
    if ((t + kStepSeconds) % 3600 == 0) {
      out.hourly.push_back(hourSamples ? hourSum / static_cast<double>(hourSamples) : 0);
      hourSum = 0;
      hourSamples = 0;
    }
  }
  out.meanError = samples ? errorSum / static_cast<double>(samples) : 0;
  out.shareOff = samples ? static_cast<double>(off) / static_cast<double>(samples) : 0;
  out.volatileError = volatileSamples ? volatileSum / static_cast<double>(volatileSamples) : 0;
  out.stableError = samples > volatileSamples ? stableSum / static_cast<double>(samples - volatileSamples) : 0;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int books = 2000, days = 7;
  double budget = 100, hours = 6, bursts = 0;
  std::uint64_t seed = 1;
  std::string csv;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--books") books = std::atoi(argv[i + 1]);
    else if (k == "--budget") budget = std::atof(argv[i + 1]);
    else if (k == "--hours") hours = std::atof(argv[i + 1]);
    else if (k == "--days") days = std::atoi(argv[i + 1]);
    else if (k == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
    else if (k == "--csv") csv = argv[i + 1];
    else if (k == "--bursts") bursts = std::atof(argv[i + 1]);
    else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  if (books < 1 || budget <= 0 || hours <= 0 || days < 1) {
    std::fprintf(stderr, "usage: bench-reprice-drift [--books N] [--budget B] [--hours H] [--days D] [--seed S] [--csv PATH]\n");
    return 2;
  }
  // Oldest first with `hours` below the time one round of the stock takes at the budget: every
  // search the budget allows goes out, round the stock. Adaptive with each reprice_after_hours of
  // the grid (with a short one every book is soon due and the budget bounds it; with a long one
  // searches go unused), at the budget and at half of it.
  const Outcome oldest = run(false, books, budget, hours, days, seed, bursts);
  auto line = [&](const char* name, double h, double b, const Outcome& o) {
    std::printf("policy=%s hours=%g budget_per_hour=%.0f searches=%ld volatile_searches=%ld mean_error_pct=%.3f "
                "share_over_5pct=%.4f volatile_error_pct=%.3f stable_error_pct=%.3f\n",
                name, h, b, o.searches, o.volatileSearches, o.meanError * 100, o.shareOff, o.volatileError * 100,
                o.stableError * 100);
  };
  line("oldest_first", hours, budget, oldest);
  std::optional<Outcome> best, bestHalf;
  double bestHours = 0, bestHalfHours = 0;
  for (double h : {0.5, 1.0, 2.0, 4.0, 6.0, 8.0, 12.0}) {
    Outcome full = run(true, books, budget, h, days, seed, bursts);
    Outcome half = run(true, books, budget / 2, h, days, seed, bursts);
    line("adaptive", h, budget, full);
    line("adaptive_half_budget", h, budget / 2, half);
    if (!best || full.meanError < best->meanError) {
      best = full;
      bestHours = h;
    }
    if (!bestHalf || half.meanError < bestHalf->meanError) {
      bestHalf = half;
      bestHalfHours = h;
    }
  }
  std::printf("best_adaptive_hours=%g error_ratio=%.2f share_ratio=%.2f best_half_budget_hours=%g "
              "half_budget_error_ratio=%.2f\n",
              bestHours, best->meanError > 0 ? oldest.meanError / best->meanError : 0,
              best->shareOff > 0 ? oldest.shareOff / best->shareOff : 0, bestHalfHours,
              bestHalf->meanError > 0 ? oldest.meanError / bestHalf->meanError : 0);
  if (!csv.empty()) {
    if (std::FILE* f = std::fopen(csv.c_str(), "w")) {
      std::fprintf(f, "hour,oldest_first,adaptive,adaptive_half_budget\n");
      for (size_t h = 0; h < oldest.hourly.size(); ++h)
        std::fprintf(f, "%zu,%.6f,%.6f,%.6f\n", h + 1, oldest.hourly[h] * 100, best->hourly[h] * 100,
                     bestHalf->hourly[h] * 100);
      std::fclose(f);
    }
  }
  return 0;
}
