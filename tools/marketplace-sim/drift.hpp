#pragma once

// A drifting market, seeded and reproducible: each book's listings move by a random walk in steps
// of equal length, as sellers reprice: at each step a listing may jump by a random amount (often
// for the few volatile books, seldom for the many stable ones); a listing now and then leaves the
// market and comes back. The simulator's drift mode answers from it on the real clock; the
// repricing bench walks it on a simulated clock. Header-only and without I/O, so both share it.

#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

namespace sim {

struct DriftSettings {
  std::uint64_t seed = 1;
  double volatileShare = 0.05;  // books whose listings move often
  double volatileJump = 0.02;   // the chance per step that a listing of those is repriced
  double stableJump = 0.0002;   // ... and of the others
  double jumpSigma = 0.06;      // a repricing's spread of the log price
  double toggle = 0.0002;       // the chance per step that a listing leaves (or comes back)
  // Bursts (a price war): the chance per step that a stable book starts moving like a volatile one,
  // and that such a burst ends. 0: books keep their kind.
  double burstStart = 0;
  double burstEnd = 0.02;
  int listings = 3;             // per book
};

// One book's listings, from its index and the settings alone: the same seed and index give the
// same walk.
class DriftBook {
 public:
  DriftBook(const DriftSettings& s, std::uint64_t index)
      : rng_(s.seed * 0x9E3779B97F4A7C15ull ^ (index + 1) * 0xC2B2AE3D27D4EB4Full), s_(s) {
    std::uniform_real_distribution<double> base(10, 60), spread(0, 0.15), unit(0, 1);
    volatile_ = unit(rng_) < s.volatileShare;
    const double b = base(rng_);
    for (int i = 0; i < s.listings; ++i) logPrices_.push_back(std::log(b * (1 + spread(rng_))));
    present_.assign(static_cast<size_t>(s.listings), true);
  }

  bool isVolatile() const { return volatile_; }

  // One step of the walk.
  void step() {
    std::normal_distribution<double> move(0, s_.jumpSigma);
    std::uniform_real_distribution<double> unit(0, 1);
    const double flip = unit(rng_);
    if (!volatile_ && s_.burstStart > 0) bursting_ = bursting_ ? flip >= s_.burstEnd : flip < s_.burstStart;
    const double jump = volatile_ || bursting_ ? s_.volatileJump : s_.stableJump;
    for (size_t i = 0; i < logPrices_.size(); ++i) {
      // Every draw is made whatever the outcome, so that a book's walk never depends on another's.
      const double size = move(rng_);
      if (unit(rng_) < jump) logPrices_[i] += size;
      if (unit(rng_) < s_.toggle) present_[i] = !present_[i];
    }
  }

  // The listings on the market now, in cents-rounded prices, in listing order.
  std::vector<double> prices() const {
    std::vector<double> out;
    for (size_t i = 0; i < logPrices_.size(); ++i)
      if (present_[i]) out.push_back(std::round(std::exp(logPrices_[i]) * 100) / 100);
    return out;
  }
  // The cheapest listing on the market now; nullopt when every one has left.
  std::optional<double> cheapest() const {
    std::optional<double> best;
    for (double p : prices())
      if (!best || p < *best) best = p;
    return best;
  }

 private:
  std::mt19937_64 rng_;
  DriftSettings s_;
  bool volatile_ = false;
  bool bursting_ = false;
  std::vector<double> logPrices_;
  std::vector<bool> present_;
};

}  // namespace sim
