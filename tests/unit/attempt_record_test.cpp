#include "service/attempt_record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace pricing::service {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(AttemptTimes, UtcWithMillisecondsAndTheHistoryCutoff) {
  const auto leapEvening = sys_days{year{2024} / 2 / 29} + 23h + 59min + 59s + 999ms;
  const std::pair<system_clock::time_point, const char*> texts[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
      {leapEvening, "2024-02-29T23:59:59.999Z"},
      {leapEvening + 1ms, "2024-03-01T00:00:00.000Z"},
      {sys_days{year{2024} / 6 / 1} + 12h + 250ms + 999us, "2024-06-01T12:00:00.250Z"},  // cut, not rounded
  };
  for (const auto& [t, want] : texts) EXPECT_EQ(utcMillisText(t), want);

  const auto now = sys_days{year{2024} / 6 / 1} + 12h + 250ms;
  const std::pair<int64_t, std::optional<std::string>> cutoffs[] = {
      {90, "2024-03-03T12:00:00.250Z"},
      {1, "2024-05-31T12:00:00.250Z"},
      {0, std::nullopt},                   // every age is kept
      {19875, "1970-01-01T12:00:00.250Z"},
      {19876, std::nullopt},  // the cutoff would fall before 1970
      {INT64_MAX, std::nullopt},
  };
  for (const auto& [days, want] : cutoffs) EXPECT_EQ(historyCutoff(now, days), want) << days;
}

}  // namespace
}  // namespace pricing::service
