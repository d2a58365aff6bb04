// The statistics, the token health and the attention list against the real program, after a book
// is priced through the marketplace simulator.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/marketplace.hpp"
#include "support/service.hpp"
#include "support/sqlite_peek.hpp"  // eventually

namespace pricing::testing {
namespace {

// Long enough that its masked form "tok1…" differs clearly from the whole, which must never appear
// in a health reply.
const char* kToken = "tok1-secret-0123456789";

// Built from kToken so that the marketplace accepts exactly the token the tests register; it must
// stay below kToken, because the two are initialised in this order.
const std::string kListings = std::string(R"({
  "tokens": [")") + kToken + R"("],
  "books": {
    "111": {"listings": [
      {"title": "红楼梦", "isbn": "111", "price": 25.8, "postage": {"shippingList": [{"shippingFee": 6}]}}]}
  }
})";

// One priced cycle shows in the last hour's figures and in the token's health, which never gives
// the token whole; neither route answers another site's page, and both want the key.
TEST(StatsRoutes, APricedCycleShowsInTheFiguresAndTheTokensHealth) {
  FakeMarketplace market(kListings);
  RunningService svc("timer_interval: 1\napi_rate_limit: 0\napi_key: k3y\n" + market.serviceYaml());
  // Sends the key together with a foreign Origin on every request, so each later check for missing
  // CORS headers is made on a call that comes from another site. The headers are taken by value
  // because two more are appended.
  auto keyed = [&](const std::string& method, const std::string& target, const std::string& body = "",
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("X-Api-Key", "k3y");
    headers.emplace_back("Origin", "https://evil.example");
    return httpRequest(svc.port(), method, target, headers, body);
  };
  ASSERT_EQ(keyed("POST", "/api/token/add", std::string(R"([{"username":"seller","token":")") + kToken + R"("}])").body,
            "{\"code\":200,\"message\":\"success\"}\n");
  ASSERT_EQ(keyed("POST", "/api/goods/query", "isbn=111&out_id=A1&user_id=u7&min_price=1",
                  {{"Content-Type", "application/x-www-form-urlencoded"}})
                .body,
            "{\"code\":200,\"message\":\"success\",\"id\":1}\n");

  RawResponse stats;
  nlohmann::json data;
  // Pricing happens at a tick after the query, so the figures are polled. stats and data live
  // outside the lambda and keep the last reply, which means the checks below all look at one and
  // the same answer.
  ASSERT_TRUE(eventually([&] {
    stats = keyed("GET", "/api/stats");
    data = nlohmann::json::parse(stats.body)["data"];
    return data["last1h"]["stored"] == 1;
  })) << stats.body << svc.process().stderrText();
  EXPECT_EQ(stats.status, 200);
  EXPECT_EQ(stats.header("Content-Type"), "application/json");
  EXPECT_FALSE(stats.hasCorsHeader()) << stats.raw;
  // Whole objects are compared, so a counter added to the reply fails here until it is listed.
  EXPECT_EQ(data["counts"], (nlohmann::json{{"waiting", 0}, {"priced", 1}, {"failing", 0}, {"total", 1},
                                            {"dueForRepricing", 0}}));
  EXPECT_EQ(data["last1h"], (nlohmann::json{{"stored", 1}, {"failed", 0}}));
  EXPECT_EQ(data["last24h"], (nlohmann::json{{"stored", 1}, {"failed", 0}}));
  // Summed over all 24 entries, so it does not matter which hour the price was stored in, even if
  // the hour turns during the test.
  int64_t charted = 0;
  for (const auto& h : data["hourly"]) charted += h["stored"].get<int64_t>();
  EXPECT_EQ(data["hourly"].size(), 24u);
  EXPECT_EQ(charted, 1) << stats.body;
  ASSERT_TRUE(data["nextTick"].is_string()) << stats.body;
  // Only the length is checked, as the time itself differs on every run.
  EXPECT_EQ(data["nextTick"].get<std::string>().size(), 24u) << stats.body;
  EXPECT_EQ(data["timerSeconds"], 1);
  EXPECT_EQ(data["rateLimitSeconds"], 0);
  // Nothing is waiting and nothing is due for repricing, so no time is left to estimate.
  EXPECT_EQ(data["etaSeconds"], 0);
  EXPECT_EQ(data["enabledTokens"], 1);

  auto health = keyed("GET", "/api/token/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_FALSE(health.hasCorsHeader()) << health.raw;
  const auto tokens = nlohmann::json::parse(health.body)["data"]["tokens"];
  ASSERT_EQ(tokens.size(), 1u) << health.body;
  const auto& t = tokens[0];
  EXPECT_EQ(t["id"], 1);
  EXPECT_EQ(t["username"], "seller");
  EXPECT_EQ(t["enabled"], true);
  EXPECT_EQ(t["token"], "tok1…");
  EXPECT_EQ(t["uses24h"], 1);
  EXPECT_EQ(t["failures24h"], 0);
  EXPECT_EQ(t["lastOutcome"], "priced");
  EXPECT_EQ(t["lastError"], nullptr);
  EXPECT_EQ(t["lastUsedAt"].get<std::string>().size(), 24u) << t["lastUsedAt"];
  // Searches the whole body and not just the token field, so the token may not slip out through
  // another one either.
  EXPECT_EQ(health.body.find(kToken), std::string::npos) << health.body;

  for (const char* path : {"/api/stats", "/api/token/health"}) {
    SCOPED_TRACE(path);
    // Sent without the helper, hence with neither key nor Origin.
    auto noKey = httpRequest(svc.port(), "GET", path);
    EXPECT_EQ(noKey.status, 401);
    EXPECT_FALSE(noKey.hasCorsHeader()) << noKey.raw;
    // These calls do carry the key and still get 405. For OPTIONS this means a browser's preflight
    // from another site is given no permission to go on.
    for (const char* method : {"POST", "OPTIONS"}) {
      auto other = keyed(method, path, "", {{"Access-Control-Request-Method", "GET"}});
      EXPECT_EQ(other.body, "{\"code\":405,\"message\":\"method: use GET\"}\n") << method;
      EXPECT_FALSE(other.hasCorsHeader()) << other.raw;
    }
  }
}

// A token the marketplace refuses puts two items on the attention list (the token, and pricing
// stopped, since it is the only one); once a token that works replaces it and a price goes
// through, both are gone.
TEST(StatsRoutes, ARefusedTokenIsOnTheAttentionListUntilReplaced) {
  FakeMarketplace market(kListings);
  RunningService svc("timer_interval: 1\napi_rate_limit: 0\n" + market.serviceYaml());
  // Each call sends a new request, so two calls may see different lists; the CORS check is
  // repeated on every one.
  auto items = [&] {
    auto r = svc.get("/api/attention");
    EXPECT_FALSE(r.hasCorsHeader()) << r.raw;
    return nlohmann::json::parse(r.body)["data"]["items"];
  };
  // The order of the reply is kept, and the comparisons below depend on it.
  auto kinds = [&] {
    std::vector<std::string> out;
    for (const auto& it : items()) out.push_back(it["kind"]);
    return out;
  };
  // With no token registered yet, this is the only item.
  EXPECT_EQ(kinds(), std::vector<std::string>{"no_token"});
  // "expired" is not among the tokens of kListings, so the simulator refuses it.
  ASSERT_EQ(httpRequest(svc.port(), "POST", "/api/token/add", {}, R"([{"username":"小李","token":"expired"}])").status,
            200);
  ASSERT_EQ(svc.post("/api/goods/query", "isbn=111&out_id=A1&user_id=u7&min_price=1").status, 200);
  // The book is needed too, since a token is refused only when a search uses it.
  ASSERT_TRUE(eventually([&] { return kinds() == std::vector<std::string>{"pricing_stopped", "token_refused"}; }))
      << items() << svc.process().stderrText();
  // Index 1 is token_refused, by the order just waited for.
  const auto refused = items()[1];
  EXPECT_EQ(refused["severity"], "error");
  EXPECT_EQ(refused["action"], "#/tokens");
  EXPECT_EQ(refused["figures"]["username"], "小李");
  EXPECT_NE(refused["message"].get<std::string>().find("Lorvo 账号 小李 被市场拒绝"), std::string::npos) << refused;
  EXPECT_TRUE(refused["since"].is_string());

  // The working token is added before the refused one, id 1, is deleted. In the opposite order the
  // service would have no token for a moment and could report no_token.
  ASSERT_EQ(httpRequest(svc.port(), "POST", "/api/token/add", {},
                        std::string(R"([{"username":"新","token":")") + kToken + R"("}])")
                .status,
            200);
  ASSERT_EQ(httpRequest(svc.port(), "DELETE", "/api/token/delete?id=1", {}, "").status, 200);
  // An empty list also rules out no_token, so the replacement is known to be in use; the wait
  // leaves time for the next tick to price the book.
  ASSERT_TRUE(eventually([&] { return items().empty(); })) << items() << svc.process().stderrText();
}

}  // namespace
}  // namespace pricing::testing
