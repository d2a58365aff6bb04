// The simulator's drifting market, which the repricing bench and the drift mode share.
#include "drift.hpp"

#include <gtest/gtest.h>

namespace sim {
namespace {

std::vector<std::vector<double>> walk(const DriftSettings& s, std::uint64_t index, int steps) {
  DriftBook b(s, index);
  std::vector<std::vector<double>> out;
  for (int i = 0; i < steps; ++i, b.step()) out.push_back(b.prices());
  return out;
}

TEST(DriftMarket, TheSameSeedWalksTheSameWayAndAnotherDoesNot) {
  DriftSettings s;
  s.seed = 7;
  EXPECT_EQ(walk(s, 3, 1000), walk(s, 3, 1000));
  EXPECT_NE(walk(s, 3, 1000), walk(s, 4, 1000));
  DriftSettings other = s;
  other.seed = 8;
  EXPECT_NE(walk(s, 3, 1000), walk(other, 3, 1000));
}

// Over a week of 10-minute steps: volatile books are a few and move far more often than the
// stable ones; listings leave the market and come back.
TEST(DriftMarket, FewVolatileBooksMostStableAndListingsComeAndGo) {
  DriftSettings s;
  s.seed = 1;
  int volatileBooks = 0, left = 0;
  double volatileMoves = 0, stableMoves = 0;
  for (std::uint64_t i = 0; i < 1000; ++i) {
    DriftBook b(s, i);
    std::optional<double> last = b.cheapest();
    int moves = 0;
    for (int t = 0; t < 1008; ++t) {
      b.step();
      if (b.prices().size() < static_cast<size_t>(s.listings)) ++left;
      if (b.cheapest() != last) ++moves;
      last = b.cheapest();
    }
    (b.isVolatile() ? volatileMoves : stableMoves) += moves;
    volatileBooks += b.isVolatile();
  }
  EXPECT_GT(volatileBooks, 20);
  EXPECT_LT(volatileBooks, 100);
  EXPECT_GT(volatileMoves / volatileBooks, 10 * stableMoves / (1000 - volatileBooks));
  EXPECT_GT(left, 0);
}

}  // namespace
}  // namespace sim
