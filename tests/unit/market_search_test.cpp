// The search's share of the tokens: refused tokens rest, and several searches at once each hold a
// token of their own and keep its spacing.
#include "service/market_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "repository/token_repository.hpp"
#include "support/log_capture.hpp"
#include "support/test_db.hpp"

namespace pricing::service {
namespace {

using Steady = std::chrono::steady_clock;

const SearchTerms kTerms{.isbn = "1", .bookName = {}, .author = {}, .publishing = {}, .quality = {}, .queryIndex = 1};

// Answers every search after `latency`, refusing the tokens in `refused` as an expired session is
// refused; notes what was in flight at once.
class CountingMarketplace : public Marketplace {
 public:
  std::set<std::string> refused;
  std::chrono::milliseconds latency{0};

  // Notes the call when it begins and takes it out of flight when it ends, so overlaps between
  // threads can be counted afterwards.
  SearchOutcome search(const std::string& token, const SearchTerms&) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back({token, Steady::now()});
      ++inFlight_;
      maxInFlight_ = std::max(maxInFlight_, inFlight_);
      // The insert fails when the token is already in flight, that is, when a second search with
      // it began before the first had ended. The flag stays set from then on.
      if (!tokensInFlight_.insert(token).second) sameTokenTwice_ = true;
    }
    // The lock is not held during the wait. If it were, searches could not overlap and the highest
    // count would stay at 1.
    std::this_thread::sleep_for(latency);
    std::lock_guard lock(mu_);
    --inFlight_;
    tokensInFlight_.erase(token);
    SearchOutcome seen;
    seen.status = 200;
    seen.listing = model::BookInfo{};
    if (refused.contains(token)) {
      // The status stays 200: this refusal is told by the message and the failure kind, not by
      // HTTP.
      seen.listing = pricing::fail("错误信息: 请先登录，状态码: NOT_LOGIN");
      seen.failure = model::search_failure::kRefused;
    }
    return seen;
  }
  Result<std::string> login(const std::string&, const std::string&) override { return pricing::fail("no"); }
  Result<UserInfo> profile(const std::string&) override { return pricing::fail("no"); }

  std::vector<std::string> tokens() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.first);
    return out;
  }
  // Times are kept in the order the calls began, so neighbours in a list are successive searches
  // with that token.
  std::map<std::string, std::vector<Steady::time_point>> timesByToken() const {
    std::lock_guard lock(mu_);
    std::map<std::string, std::vector<Steady::time_point>> out;
    for (const auto& [t, at] : calls_) out[t].push_back(at);
    return out;
  }
  int maxInFlight() const {
    std::lock_guard lock(mu_);
    return maxInFlight_;
  }
  bool sameTokenTwice() const {
    std::lock_guard lock(mu_);
    return sameTokenTwice_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Steady::time_point>> calls_;
  int inFlight_ = 0, maxInFlight_ = 0;
  std::set<std::string> tokensInFlight_;
  bool sameTokenTwice_ = false;
};

// A clock that moves only when told to or when the search sleeps.
struct FakeTime {
  Steady::time_point now{std::chrono::hours(1000)};
  Clock clock() {
    // Sleeping moves the time on at once, so minutes of rest cost the test nothing. Both functions
    // hold a pointer to this object, which must therefore stay in place for as long as the clock
    // is used.
    return Clock{[this] { return now; }, [this](Steady::duration d, std::stop_token) { now += d; }};
  }
};

size_t count(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

// The order of the members matters, as they are built from top to bottom: the repository needs the
// database, and the search needs the repository, the marketplace, the clock and the stop token.
class TokenRestSearch : public ::testing::Test {
 protected:
  Result<TokenSearch> once() { return search.searchWithNextToken(kTerms); }
  testing::TestDatabase db;
  repository::TokenRepository tokens{db.db()};
  CountingMarketplace market;
  FakeTime time;
  Clock clock = time.clock();
  std::stop_source stop;
  MarketSearch search{0, tokens, market, clock, stop.get_token(), {.tokenRest = std::chrono::minutes(5)}};
};

TEST_F(TokenRestSearch, ARefusedTokenRestsAndTheOthersCarryOn) {
  ASSERT_TRUE(tokens.Insert("a", "expired", true));
  ASSERT_TRUE(tokens.Insert("b", "good", true));
  market.refused = {"expired"};
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(once());
  // Refused at its first and second turns, then passed by.
  EXPECT_EQ(market.tokens(), (std::vector<std::string>{"expired", "good", "expired", "good", "good", "good"}));
  ASSERT_TRUE(search.lastRest(1));
  EXPECT_EQ(search.lastRest(1)->reason, "错误信息: 请先登录，状态码: NOT_LOGIN");
  // Rests are looked up by the token's row number: "a" was inserted first and is 1, "b" is 2 and
  // was not refused.
  EXPECT_FALSE(search.lastRest(2));
  // Back in the rotation when its 5 minutes are over; refused again, it rests 10.
  time.now += std::chrono::minutes(5);
  // The first of these turns goes to the rested token and the second to the good one. A single
  // refusal is now enough for a new rest, where it took two at the start.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(once());
  EXPECT_EQ(market.tokens().back(), "good");
  EXPECT_EQ(market.tokens()[market.tokens().size() - 2], "expired");
  EXPECT_EQ(search.lastRest(1)->until, time.now + std::chrono::minutes(10));
}

TEST_F(TokenRestSearch, EveryTokenRestingSendsNothingAndSaysSoOnceEachWay) {
  ASSERT_TRUE(tokens.Insert("a", "expired", true));
  market.refused = {"expired"};
  testing::LogCapture log;
  ASSERT_TRUE(once());
  ASSERT_TRUE(once());
  // Two refusals have started the rest by now; the count must not grow during the next three
  // calls.
  const size_t sent = market.tokens().size();
  for (int i = 0; i < 3; ++i) {
    auto r = once();
    ASSERT_TRUE(r);
    // Having no token ready is not an error: the call succeeds and carries the time at which the
    // earliest rest ends. The clock stands still, so that time is the same in all three rounds.
    ASSERT_TRUE(r->restingUntil);
    EXPECT_EQ(*r->restingUntil, time.now + std::chrono::minutes(5));
    EXPECT_TRUE(search.allTokensResting());
  }
  EXPECT_EQ(market.tokens().size(), sent);
  // Three calls in vain log a single line, so a waiting search does not fill the log.
  EXPECT_EQ(count(log.messages(), "所有token休息中, 最早 "), 1u);
  EXPECT_EQ(count(log.messages(), "token恢复可用"), 0u);

  // The seller logs in again: the new token searches at once.
  ASSERT_TRUE(tokens.Update(1, "a", "fresh", true));
  EXPECT_FALSE(search.allTokensResting());
  ASSERT_TRUE(once());
  ASSERT_TRUE(once());
  EXPECT_EQ(market.tokens().back(), "fresh");
  auto lines = log.messages();
  // Two searches follow the new login, but the return is logged once.
  EXPECT_EQ(count(lines, "token恢复可用: a"), 1u);
  EXPECT_EQ(count(lines, "所有token休息中"), 1u);
}

TEST_F(TokenRestSearch, WithoutTheSettingARefusedTokenKeepsItsTurn) {
  // Built without options, unlike the fixture's own search, which this test leaves alone. The
  // refused token is used in each of its three turns.
  MarketSearch plain(0, tokens, market, clock, stop.get_token());
  ASSERT_TRUE(tokens.Insert("a", "expired", true));
  ASSERT_TRUE(tokens.Insert("b", "good", true));
  market.refused = {"expired"};
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(plain.searchWithNextToken(kTerms));
  EXPECT_EQ(market.tokens(), (std::vector<std::string>{"expired", "good", "expired", "good", "expired", "good"}));
  EXPECT_FALSE(plain.allTokensResting());
}

// Several parties searching at once, as many as the setting allows and more, on the real clock.
TEST(ConcurrentSearch, AtMostNAtOnceNeverOneTokenTwiceAndEachTokenKeepsItsSpacing) {
  testing::TestDatabase db;
  repository::TokenRepository tokens(db.db());
  for (const char* t : {"t1", "t2", "t3", "t4"}) ASSERT_TRUE(tokens.Insert(t, t, true));
  CountingMarketplace market;
  // The delay makes the searches overlap; with instant answers the count in flight might not reach
  // the limit.
  market.latency = std::chrono::milliseconds(150);
  Clock clock;
  std::stop_source stop;
  // Four tokens for three places, so the limit of 3 comes from the setting and not from a lack of
  // tokens.
  MarketSearch search(1, tokens, market, clock, stop.get_token(), {.concurrency = 3});
  {
    // The threads are joined at the end of this block, so the checks below see all 6 × 2 = 12
    // calls.
    std::vector<std::jthread> parties;
    for (int p = 0; p < 6; ++p)
      parties.emplace_back([&] {
        for (int i = 0; i < 2; ++i) {
          auto sent = search.search(search.cycleTurn(), kTerms);
          ASSERT_TRUE(sent && *sent);
        }
      });
  }
  EXPECT_EQ(market.tokens().size(), 12u);
  // An exact match: the limit is kept and also reached.
  EXPECT_EQ(market.maxInFlight(), 3);
  EXPECT_FALSE(market.sameTokenTwice());
  // Spacing is measured from start to start. Twelve searches over four tokens give at least one
  // token three turns, so the test takes two seconds or more of real time.
  for (const auto& [token, times] : market.timesByToken()) {
    for (size_t i = 1; i < times.size(); ++i)
      EXPECT_GE(times[i] - times[i - 1], std::chrono::seconds(1)) << token << " search " << i;
  }
}

TEST(ConcurrentSearch, AllTokensRestingSendsNothing) {
  testing::TestDatabase db;
  repository::TokenRepository tokens(db.db());
  ASSERT_TRUE(tokens.Insert("a", "expired", true));
  CountingMarketplace market;
  market.refused = {"expired"};
  FakeTime time;
  Clock clock = time.clock();
  std::stop_source stop;
  MarketSearch search(0, tokens, market, clock, stop.get_token(),
                      {.tokenRest = std::chrono::minutes(1), .concurrency = 2});
  // These two refusals start the rest. The third turn must return its end without a call, which
  // leaves the count at 2.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(*search.search(search.cycleTurn(), kTerms));
  auto r = search.search(search.cycleTurn(), kTerms);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->restingUntil, time.now + std::chrono::minutes(1));
  EXPECT_EQ(market.tokens().size(), 2u);
}

}  // namespace
}  // namespace pricing::service
