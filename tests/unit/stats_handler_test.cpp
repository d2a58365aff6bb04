#include "handler/stats_handler.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "repository/attempt_repository.hpp"
#include "service/attempt_record.hpp"
#include "support/test_db.hpp"

namespace pricing::handler {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::system_clock;

system_clock::time_point at(const char* utc) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, ms = 0;
  EXPECT_EQ(std::sscanf(utc, "%d-%d-%dT%d:%d:%d.%dZ", &y, &mo, &d, &h, &mi, &sec, &ms), 7) << utc;
  using namespace std::chrono;
  return sys_days{year{y} / month{static_cast<unsigned>(mo)} / d} + hours(h) + minutes(mi) + seconds(sec) +
         milliseconds(ms);
}

// Half past noon: the chart runs from 13:00 the day before to the hour in progress, 12:00.
const system_clock::time_point kNow = at("2024-05-01T12:30:00.000Z");

class Stats : public ::testing::Test {
 protected:
  // A record of the given outcome started `ago` before now.
  void record(system_clock::duration ago, const char* outcome, bool preview = false,
              std::optional<int64_t> tokenId = 1, std::optional<std::string> error = std::nullopt) {
    model::PricingAttempt a;
    a.goodsId = preview ? std::nullopt : std::optional<int64_t>(1);
    a.preview = preview;
    a.startedAt = service::utcMillisText(now - ago);
    a.tokenId = tokenId;
    a.outcome = outcome;
    a.error = std::move(error);
    ASSERT_TRUE(attempts.insert(a));
  }
  nlohmann::json get(void (StatsHandler::*route)(const net::Request&, net::Response&) const) {
    StatsHandler handler(goods, stats, tokens, sources);
    net::Request req;
    req.method = "GET";
    net::Response res;
    (handler.*route)(req, res);
    EXPECT_EQ(res.status, 200);
    body = res.body;
    auto reply = nlohmann::json::parse(res.body);
    EXPECT_EQ(reply["code"], 200) << res.body;
    return reply["data"];
  }
  nlohmann::json statsData() { return get(&StatsHandler::stats); }
  nlohmann::json healthData() { return get(&StatsHandler::tokenHealth); }

  testing::TestDatabase t;
  repository::GoodsRepository goods{t.db()};
  repository::AttemptRepository attempts{t.db()};
  repository::StatsRepository stats{t.db()};
  repository::TokenRepository tokens{t.db()};
  system_clock::time_point now = kNow;
  StatsSources sources{.nextTick = nullptr, .timerSeconds = 60, .rateLimitSeconds = 3, .now = [this] { return now; }};
  std::string body;  // the last answer
};

nlohmann::json counts(int64_t stored, int64_t failed) { return {{"stored", stored}, {"failed", failed}}; }

// Each record alone, where it counts: the spans include their start (a record exactly an hour or a
// day old is in them), the day reaches half an hour before the chart's first hour, previews count
// nowhere, and each outcome falls in its class.
TEST_F(Stats, EachRecordCountsInItsSpansAndHour) {
  struct Case {
    const char* what;
    system_clock::duration ago;
    const char* outcome;
    bool preview;
    bool lastHour, lastDay;
    int chartHour;  // index into hourly, -1: in none
  };
  const Case cases[] = {
      {"now", {}, "priced", false, true, true, 23},
      {"59 min ago", minutes(59), "fallback", false, true, true, 22},  // 11:31
      {"an hour ago to the ms", hours(1), "failed", false, true, true, 22},
      {"61 min ago", minutes(61), "no_token", false, false, true, 22},  // 11:29
      {"31 min ago, the last hour", minutes(31), "store_failed", false, true, true, 22},  // 11:59
      {"30 min ago, this hour", minutes(30), "priced", false, true, true, 23},  // 12:00
      {"3 h ago", hours(3), "failed", false, false, true, 20},  // 09:30
      {"23 h 30 ago, the chart's first hour", hours(23) + minutes(30), "priced", false, false, true, 0},  // 13:00
      {"23 h 59 ago, before the chart", hours(23) + minutes(59), "fallback", false, false, true, -1},  // 12:31
      {"a day ago to the ms", hours(24), "failed", false, false, true, -1},
      {"24 h 01 ago", hours(24) + minutes(1), "priced", false, false, false, -1},
      {"a preview now", {}, "priced", true, false, false, -1},
      {"a failed preview 10 min ago", minutes(10), "failed", true, false, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    t.sql("DELETE FROM pricing_attempt");
    record(c.ago, c.outcome, c.preview);
    const bool stored = std::string(c.outcome) == "priced" || std::string(c.outcome) == "fallback";
    const nlohmann::json one = stored ? counts(1, 0) : counts(0, 1);
    auto data = statsData();
    EXPECT_EQ(data["last1h"], c.lastHour ? one : counts(0, 0)) << body;
    EXPECT_EQ(data["last24h"], c.lastDay ? one : counts(0, 0)) << body;
    const auto& hourly = data["hourly"];
    ASSERT_EQ(hourly.size(), 24u) << body;
    for (int i = 0; i < 24; ++i) {
      nlohmann::json want = counts(0, 0);
      if (i == c.chartHour) want = one;
      EXPECT_EQ(hourly[i]["stored"], want["stored"]) << "hour " << i << ": " << body;
      EXPECT_EQ(hourly[i]["failed"], want["failed"]) << "hour " << i << ": " << body;
    }
  }
}

// The chart's hours, oldest first, the hour in progress last; on the hour, the hour that just
// began is the last and the whole hour a day ago is left to the day's count.
TEST_F(Stats, ChartHoursEndWithTheHourInProgress) {
  struct Case {
    const char* now;
    const char* first;
    const char* last;
  };
  const Case cases[] = {
      {"2024-05-01T12:30:00.000Z", "2024-04-30T13:00:00Z", "2024-05-01T12:00:00Z"},
      {"2024-05-01T12:00:00.000Z", "2024-04-30T13:00:00Z", "2024-05-01T12:00:00Z"},
      {"2024-05-01T11:59:59.999Z", "2024-04-30T12:00:00Z", "2024-05-01T11:00:00Z"},
      {"2024-03-01T00:10:00.000Z", "2024-02-29T01:00:00Z", "2024-03-01T00:00:00Z"},  // a leap day
      {"2025-01-01T00:00:00.000Z", "2024-12-31T01:00:00Z", "2025-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    now = at(c.now);
    t.sql("DELETE FROM pricing_attempt");
    record(hours(24), "priced");  // exactly a day old: the day's, never the chart's
    auto data = statsData();
    const auto& hourly = data["hourly"];
    ASSERT_EQ(hourly.size(), 24u) << body;
    EXPECT_EQ(hourly.front()["hour"], c.first);
    EXPECT_EQ(hourly.back()["hour"], c.last);
    for (size_t i = 1; i < hourly.size(); ++i) {
      EXPECT_LT(hourly[i - 1]["hour"].get<std::string>(), hourly[i]["hour"].get<std::string>());
      EXPECT_EQ(hourly[i]["stored"], 0) << hourly[i]["hour"];
    }
    EXPECT_EQ(hourly.front()["stored"], 0);
    EXPECT_EQ(data["last24h"], counts(1, 0));
  }
}

// Many records together add up per hour, and the stock counts follow the list's statuses: a final
// price of 0 still waits, failures count only while waiting.
TEST_F(Stats, FiguresOfTheStockAndTheTimer) {
  t.sql("INSERT INTO goods_pricing (final_price, fail_count) VALUES (26.8, 0), (9.9, 3), (NULL, 0), (0, 0), "
        "(NULL, 2), (0, 1)");
  ASSERT_TRUE(tokens.Insert("a", "t1", true));
  ASSERT_TRUE(tokens.Insert("b", "t2", false));
  ASSERT_TRUE(tokens.Insert("c", "t3", true));
  for (int i = 0; i < 3; ++i) record(minutes(5 + i), "priced");
  record(minutes(20), "failed");
  record(minutes(20), "priced", true);
  record(hours(2), "store_failed");
  record(hours(2) + minutes(10), "fallback");
  record(hours(30), "priced");
  sources.nextTick = [] { return std::optional(at("2024-05-01T12:31:00.000Z")); };

  auto data = statsData();
  EXPECT_EQ(data["counts"], (nlohmann::json{{"waiting", 4}, {"priced", 2}, {"failing", 2}, {"total", 6},
                                            {"dueForRepricing", 0}}));
  EXPECT_EQ(data["last1h"], counts(3, 1));
  EXPECT_EQ(data["last24h"], counts(4, 2));
  EXPECT_EQ(data["hourly"][23], (nlohmann::json{{"hour", "2024-05-01T12:00:00Z"}, {"stored", 3}, {"failed", 1}}));
  EXPECT_EQ(data["hourly"][21], (nlohmann::json{{"hour", "2024-05-01T10:00:00Z"}, {"stored", 1}, {"failed", 1}}));
  EXPECT_EQ(data["nextTick"], "2024-05-01T12:31:00.000Z");
  EXPECT_EQ(data["timerSeconds"], 60);
  EXPECT_EQ(data["rateLimitSeconds"], 3);
  EXPECT_EQ(data["etaSeconds"], 4 * 60);
  EXPECT_EQ(data["enabledTokens"], 2);
  // The members in the order the console reads them.
  std::vector<std::string> keys;
  const auto ordered = nlohmann::ordered_json::parse(body);
  for (const auto& [key, value] : ordered["data"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"counts", "last1h", "last24h", "hourly", "nextTick", "timerSeconds",
                                            "rateLimitSeconds", "etaSeconds", "enabledTokens"}));

  // No timer: no next tick, whether the source says so or there is none.
  sources.nextTick = [] { return std::optional<system_clock::time_point>(); };
  EXPECT_EQ(statsData()["nextTick"], nullptr);
  sources.nextTick = nullptr;
  EXPECT_EQ(statsData()["nextTick"], nullptr);

  // With repricing, priced books whose price is older than the cutoff wait too, and count in the
  // time to work through the queue; a book without a price is never due.
  using repository::RepriceRules;
  sources.repriceRules = [] {
    return std::optional(RepriceRules{.before = "9999-01-01 00:00:00", .now = "9999-01-01 00:00:00",
                                      .restCapSeconds = 3600});
  };
  data = statsData();
  EXPECT_EQ(data["counts"]["dueForRepricing"], 2);
  EXPECT_EQ(data["etaSeconds"], (4 + 2) * 60);
  sources.repriceRules = [] {
    return std::optional(RepriceRules{.before = "2000-01-01 00:00:00", .now = "9999-01-01 00:00:00",
                                      .restCapSeconds = 3600});
  };
  EXPECT_EQ(statsData()["counts"]["dueForRepricing"], 0);
  // The failing books failed just now (their rows were written now): they rest, and are not in the
  // time to work through the queue until their rest is over.
  sources.repriceRules = [] {
    return std::optional(RepriceRules{.before = "2000-01-01 00:00:00", .now = "2000-01-01 00:00:00",
                                      .restCapSeconds = 3600});
  };
  data = statsData();
  EXPECT_EQ(data["counts"]["waiting"], 4);
  EXPECT_EQ(data["etaSeconds"], 2 * 60);
}

TEST_F(Stats, AnEmptyDatabaseHasAllZeros) {
  auto data = statsData();
  EXPECT_EQ(data["counts"], (nlohmann::json{{"waiting", 0}, {"priced", 0}, {"failing", 0}, {"total", 0},
                                            {"dueForRepricing", 0}}));
  EXPECT_EQ(data["last24h"], counts(0, 0));
  EXPECT_EQ(data["hourly"].size(), 24u);
  EXPECT_EQ(data["etaSeconds"], 0);
  EXPECT_EQ(data["enabledTokens"], 0);
}

// Every token in id order with its own records only: the newest (a preview aside) gives when and
// how it was last used, the day's records its uses and failures; a token never used has nulls.
TEST_F(Stats, TokenHealthFromEachTokensOwnRecords) {
  ASSERT_TRUE(tokens.Insert("seller", "abcdefgh-secret", true));
  ASSERT_TRUE(tokens.Insert("备用", "红楼梦红楼梦", false));
  ASSERT_TRUE(tokens.Insert("spare", "tok", true));
  record(hours(25), "failed", false, 1, "too old to count");
  record(hours(3), "failed", false, 1, "查询失败，没有数据！");
  record(hours(2), "store_failed", false, 1, "disk full");
  record(hours(1), "priced", false, 1);
  record(minutes(5), "fallback", false, 1, "没有可用的价格");
  record(minutes(1), "failed", true, 1, "a preview");  // newer, but a preview
  // Refused searches are the token's own doing, counted apart from the books nobody found: one with
  // nothing stored, one after which the book got the new price, and one too old to count (the newest
  // of the token's records is still the one made last).
  for (auto [ago, outcome] : {std::pair{minutes(4), "refused"}, {minutes(3), "fallback"}, {hours(25), "refused"}}) {
    model::PricingAttempt a;
    a.goodsId = 1;
    a.startedAt = service::utcMillisText(now - ago);
    a.tokenId = 3;
    a.outcome = outcome;
    a.searchFailure = model::search_failure::kRefused;
    a.refusal = model::MarketRefusal{.status = 0, .errType = "NOT_LOGIN", .message = "请先登录"};
    ASSERT_TRUE(attempts.insert(a));
  }

  record(minutes(2), "failed", false, 3, "other token");

  auto data = healthData();
  EXPECT_EQ(data, nlohmann::json::parse(R"({"tokens":[
      {"id":1,"username":"seller","enabled":true,"token":"abcd…","lastUsedAt":"2024-05-01T12:25:00.000Z",
       "uses24h":4,"refusals24h":0,"failures24h":2,"lastOutcome":"fallback","lastError":"没有可用的价格"},
      {"id":2,"username":"备用","enabled":false,"token":"红楼梦红…","lastUsedAt":null,
       "uses24h":0,"refusals24h":0,"failures24h":0,"lastOutcome":null,"lastError":null},
      {"id":3,"username":"spare","enabled":true,"token":"…","lastUsedAt":"2024-05-01T12:28:00.000Z",
       "uses24h":3,"refusals24h":2,"failures24h":1,"lastOutcome":"failed","lastError":"other token"}]})"))
      << body;
  for (const char* whole : {"abcdefgh-secret", "红楼梦红楼梦", "\"tok\""})
    EXPECT_EQ(body.find(whole), std::string::npos) << whole;
  // The newest record met no error: null, not an older one's.
  record({}, "priced", false, 1);
  EXPECT_EQ(healthData()["tokens"][0]["lastError"], nullptr) << body;
}

// With token_rest_minutes: a resting token says until when and why; one whose rest is over keeps
// the why; one never refused says null for both. The stats say whether any token may search.
TEST_F(Stats, RestingTokensAreShownWithTheSetting) {
  ASSERT_TRUE(tokens.Insert("resting", "aaaaaaaa", true));
  ASSERT_TRUE(tokens.Insert("rested", "bbbbbbbb", true));
  ASSERT_TRUE(tokens.Insert("fine", "cccccccc", true));
  sources.tokenRest = [this](int64_t id) -> std::optional<TokenRestShown> {
    if (id == 1) return TokenRestShown{.until = now + minutes(5), .reason = "错误信息: 请先登录"};
    if (id == 2) return TokenRestShown{.until = now - minutes(1), .reason = "HTTP错误: Forbidden"};
    return std::nullopt;
  };
  auto data = healthData()["tokens"];
  EXPECT_EQ(data[0]["restingUntil"], "2024-05-01T12:35:00.000Z") << body;
  EXPECT_EQ(data[0]["restReason"], "错误信息: 请先登录") << body;
  EXPECT_EQ(data[1]["restingUntil"], nullptr) << body;
  EXPECT_EQ(data[1]["restReason"], "HTTP错误: Forbidden") << body;
  EXPECT_EQ(data[2]["restingUntil"], nullptr) << body;
  EXPECT_EQ(data[2]["restReason"], nullptr) << body;

  EXPECT_FALSE(statsData().contains("allTokensRestingUntil")) << body;
  std::optional<system_clock::time_point> allUntil;
  sources.allTokensResting = [&] { return allUntil; };
  EXPECT_EQ(statsData()["allTokensRestingUntil"], nullptr) << body;
  allUntil = now + minutes(5);
  EXPECT_EQ(statsData()["allTokensRestingUntil"], "2024-05-01T12:35:00.000Z") << body;
}

TEST_F(Stats, NoTokensIsAnEmptyList) { EXPECT_EQ(healthData(), nlohmann::json::parse(R"({"tokens":[]})")); }

TEST(MaskToken, ShowsTheFirstFourCharactersAndNeverAWholeToken) {
  const std::pair<std::string, std::string> cases[] = {
      {"abcdefgh", "abcd…"},
      {"abcde", "abcd…"},
      {"abcd", "…"},
      {"abc", "…"},
      {"a", "…"},
      {"", "…"},
      {"红楼梦红楼梦", "红楼梦红…"},      // characters, not bytes
      {"红楼梦红楼", "红楼梦红…"},
      {"红楼梦红", "…"},                // 12 bytes, 4 characters
      {"红a楼b梦", "红a楼b…"},
      {"😀😀😀😀😀", "😀😀😀😀…"},  // four bytes each
      {"\xff\xfe" "abc", "\xff\xfe" "ab…"},  // a byte that starts no character counts as one
      {"ab\xe7\xba", "…"},                   // a cut-off character: its bytes one each
  };
  for (const auto& [token, want] : cases) EXPECT_EQ(maskToken(token), want) << token;
}

TEST(Eta, OneBookPerTickAtLeastTheSpacingApart) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t waiting, timer, rateLimit, want;
  };
  const Case cases[] = {
      {0, 60, 3, 0},
      {10, 60, 3, 600},
      {10, 2, 5, 50},  // the spacing is longer than the timer
      {1, 60, 60, 60},
      {10, 0, 0, 0},
      {-1, 60, 3, 0},
      {kMax / 2, 60, 3, kMax},  // beyond int64: the largest
      {kMax, 1, 0, kMax},
  };
  for (const Case& c : cases)
    EXPECT_EQ(etaSeconds(c.waiting, c.timer, c.rateLimit), c.want) << c.waiting << " " << c.timer << " " << c.rateLimit;
}

// With several searches at once, each tick takes that many books (the tokens bound it).
TEST(Eta, SeveralBooksPerTickWithSeveralSearchesAtOnce) {
  struct Case {
    int64_t waiting, timer, rateLimit, atOnce, want;
  };
  const Case cases[] = {
      {10, 60, 3, 1, 600},
      {10, 60, 3, 4, 180},  // 3 ticks: 4, 4, then 2
      {8, 60, 3, 4, 120},
      {1, 60, 3, 16, 60},
      {10, 2, 5, 2, 25},
      {0, 60, 3, 4, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(etaSeconds(c.waiting, c.timer, c.rateLimit, c.atOnce), c.want) << c.waiting << " " << c.atOnce;
}

}  // namespace
}  // namespace pricing::handler
