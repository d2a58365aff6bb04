#include "service/token_rest.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace pricing::service {
namespace {

using std::chrono::minutes;
using Steady = std::chrono::steady_clock;

SearchOutcome answered(int status, const char* failure) {
  SearchOutcome seen;
  seen.status = status;
  seen.listing = pricing::fail("x");
  seen.failure = failure;
  return seen;
}

TEST(TokenVerdict, OnlyTheMarketplacesRefusalCountsAgainstTheToken) {
  using namespace model::search_failure;
  struct Case {
    int status;
    const char* failure;
    TokenVerdict want;
  };
  const Case cases[] = {
      {200, kRefused, TokenVerdict::refused},     // status not 1 in the answer
      {401, kRefused, TokenVerdict::refused},     // 401, 403, 429 are classified as refusals
      {429, kRefused, TokenVerdict::refused},
      {0, kTransport, TokenVerdict::neither},     // no answer: a time limit, a refused connection
      {502, kHttpError, TokenVerdict::neither},   // the marketplace's own trouble
      {200, kNoListing, TokenVerdict::accepted},  // searched, found nothing
      {200, nullptr, TokenVerdict::accepted},     // searched, found a listing
      {200, kUnreadable, TokenVerdict::accepted},
  };
  for (const auto& c : cases)
    EXPECT_EQ(verdictOf(answered(c.status, c.failure)), c.want) << c.status << " " << (c.failure ? c.failure : "-");
}

TEST(TokenRest, LengthDoublesFromTheBaseUpToEightTimesIt) {
  const std::pair<int, minutes> cases[] = {{1, minutes(5)}, {2, minutes(10)}, {3, minutes(20)},
                                           {4, minutes(40)}, {5, minutes(40)}, {30, minutes(40)}};
  for (const auto& [k, want] : cases) EXPECT_EQ(restLength(minutes(5), k), want) << k;
}

// A sequence of answers for one token, and when (in minutes from the start) each comes; after each,
// whether the token rests and until which minute.
TEST(TokenRest, Schedule) {
  const auto r = TokenVerdict::refused, a = TokenVerdict::accepted, n = TokenVerdict::neither;
  struct Step {
    TokenVerdict verdict;
    int atMinute;
    std::optional<int> restsUntil;  // nullopt: may search right after
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"one refusal is no rest", {{r, 0, std::nullopt}}},
      {"the second in a row starts M", {{r, 0, std::nullopt}, {r, 1, 6}}},
      {"transport errors between refusals do not count nor break the row",
       {{r, 0, std::nullopt}, {n, 1, std::nullopt}, {n, 2, std::nullopt}, {r, 3, 8}}},
      {"an accepted search between refusals breaks the row",
       {{r, 0, std::nullopt}, {a, 1, std::nullopt}, {r, 2, std::nullopt}, {r, 3, 8}}},
      {"each refusal after a rest doubles it, up to 8M",
       {{r, 0, std::nullopt}, {r, 0, 5}, {r, 5, 15}, {r, 15, 35}, {r, 35, 75}, {r, 75, 115}, {r, 115, 155}}},
      {"one accepted search ends it all: the next rest starts from M again",
       {{r, 0, std::nullopt}, {r, 0, 5}, {r, 5, 15}, {a, 15, std::nullopt}, {r, 16, std::nullopt}, {r, 17, 22}}},
  };
  const auto t0 = Steady::time_point() + std::chrono::hours(1);
  for (const auto& c : cases) {
    TokenRest rest(minutes(5));
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      const auto at = t0 + minutes(s.atMinute);
      rest.note(7, "tok", s.verdict, "refused", at);
      auto now = rest.restOf(7, "tok", at);
      ASSERT_EQ(now.has_value(), s.restsUntil.has_value()) << c.name << ", step " << i;
      if (now) {
        EXPECT_EQ(now->until, t0 + minutes(*s.restsUntil)) << c.name << ", step " << i;
        // Over at its end, to the tick.
        EXPECT_TRUE(rest.restOf(7, "tok", now->until - std::chrono::seconds(1))) << c.name;
        EXPECT_FALSE(rest.restOf(7, "tok", now->until)) << c.name;
      }
    }
  }
}

TEST(TokenRest, ATokenLoggedInAgainOrAnotherTokenIsNotResting) {
  TokenRest rest(minutes(5));
  const auto t0 = Steady::time_point() + std::chrono::hours(1);
  rest.note(1, "old", TokenVerdict::refused, "请先登录", t0);
  rest.note(1, "old", TokenVerdict::refused, "请先登录", t0);
  ASSERT_TRUE(rest.restOf(1, "old", t0));
  EXPECT_EQ(rest.restOf(1, "old", t0)->reason, "请先登录");
  EXPECT_FALSE(rest.restOf(2, "old", t0));
  // The seller logged in again: the new value searches at once, and its refusals count afresh.
  EXPECT_FALSE(rest.restOf(1, "new", t0));
  rest.note(1, "new", TokenVerdict::refused, "x", t0);
  EXPECT_FALSE(rest.restOf(1, "new", t0));
}

}  // namespace
}  // namespace pricing::service
