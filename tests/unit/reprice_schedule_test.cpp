/*
 * Checks the arithmetic of nextReprice, which turns a period in hours, the last finding and the
 * count of unchanged results so far into the next wait and the new count, first in a table at 24
 * hours and then at other periods.
 */
#include "service/reprice_schedule.hpp"

#include <gtest/gtest.h>

namespace pricing::service {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(RepriceSchedule, DueTimeFollowsWhatTheLastRepricingFound) {
  using F = RepriceFinding;
  struct Case {
    const char* name;
    F finding;
    // The wait for an unchanged price doubles with this count: 24 h at 0, then 48, 96 and 192 h at
    // 1, 2 and 3, where it stops growing.
    int64_t unchangedBefore;
    seconds wait;
    int64_t unchangedAfter;
  };
  // reprice_after_hours 24.
  const Case cases[] = {
      {"moved: a quarter", F::moved, 0, hours(6), 0},
      {"moved after a long calm: a quarter, and the calm starts again", F::moved, 5, hours(6), 0},
      {"unchanged once", F::unchanged, 0, hours(24), 1},
      {"unchanged twice", F::unchanged, 1, hours(48), 2},
      {"unchanged three times", F::unchanged, 2, hours(96), 3},
      {"unchanged four times: the cap", F::unchanged, 3, hours(192), 4},
      {"unchanged many times: still the cap", F::unchanged, 40, hours(192), 41},
      {"held at the floor by a market below: as unchanged", F::floorBound, 0, hours(24), 1},
      {"held at the floor again", F::floorBound, 2, hours(96), 3},
      {"first price: the whole period", F::firstPrice, 0, hours(24), 0},
      {"failed: the whole period, the calm kept", F::failed, 2, hours(24), 2},
  };
  for (const Case& c : cases) {
    const RepriceStep step = nextReprice(24, c.finding, c.unchangedBefore);
    EXPECT_EQ(step.wait, c.wait) << c.name;
    EXPECT_EQ(step.unchanged, c.unchangedAfter) << c.name;
  }
  // A fraction of an hour rounds up to the second.
  EXPECT_EQ(nextReprice(0.1, F::moved, 0).wait, seconds(90));
  // The period is one second and its quarter 0.25 s; rounding down would give no wait at all.
  EXPECT_EQ(nextReprice(1.0 / 3600, F::moved, 0).wait, seconds(1));
  EXPECT_EQ(nextReprice(2, F::unchanged, 0).wait, minutes(120));
}

}  // namespace
}  // namespace pricing::service
