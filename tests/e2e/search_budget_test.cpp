// The search budget against the simulator: refused tokens rest instead of charging books with
// failures, and several searches go out at once, each with a token of its own.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/marketplace.hpp"
#include "support/service.hpp"
#include "support/sqlite_peek.hpp"

namespace pricing::testing {
namespace {

// Nine books answered after 300 ms each, so that searches overlap when they may; "expired" is no
// session the marketplace knows.
std::string listings() {
  // Books 901 to 909 cost 11 to 19 with an empty shippingList, so a search for any ISBN that
  // addBooks sends for n up to 9 finds one listing.
  nlohmann::json books = nlohmann::json::object();
  for (int i = 1; i <= 9; ++i)
    books["90" + std::to_string(i)] = {
        {"listings", {{{"title", "T"}, {"price", 10 + i}, {"postage", {{"shippingList", nlohmann::json::array()}}}}}},
        {"delayMs", 300}};
  // The three tokens give the concurrency test one session per parallel search; each test
  // registers in the service only those it needs.
  return nlohmann::json{{"tokens", {"tok1", "tok2", "tok3"}}, {"books", books}}.dump();
}

// svc is empty until start() runs, so the helpers that go through it need start() first. It is
// declared after market and is therefore destroyed first, which keeps the simulator alive for as
// long as the service may still call it.
class SearchBudget : public ::testing::Test {
 protected:
  // The extra lines are appended as top-level YAML keys, so each must end in a newline and must
  // not repeat a key already given: the config reader refuses duplicates.
  void start(const std::string& extra) {
    svc = std::make_unique<RunningService>("timer_interval: 1\n" + market.serviceYaml() + extra);
  }
  void addTokens(const std::string& json) { httpRequest(svc->port(), "POST", "/api/token/add", {}, json); }
  // Keep n at 9 or below, since the ISBN is built as "90" plus the number and listings() knows no
  // book beyond 909.
  void addBooks(int n) {
    for (int i = 1; i <= n; ++i) svc->post("/api/goods/query", "isbn=90" + std::to_string(i) + "&out_id=o&user_id=u");
  }
  // Counts the field name in the raw callback text, so it relies on each callback carrying
  // sale_price= exactly once.
  int callbacks() const {
    std::string cb = market.callbacks();
    int n = 0;
    for (size_t p = cb.find("sale_price="); p != std::string::npos; p = cb.find("sale_price=", p + 1)) ++n;
    return n;
  }
  // The searches the simulator saw.
  std::vector<nlohmann::json> searches() const {
    // The order of simRequests() is kept, because the spacing check subtracts neighbouring times
    // of the same token.
    std::vector<nlohmann::json> out;
    for (auto& r : nlohmann::json::parse(market.simRequests()))
      if (r["target"].get<std::string>().find("/keyword/list") != std::string::npos) out.push_back(r);
    return out;
  }
  // Takes all that follows the ten characters of PHPSESSID=, so the session has to be the only
  // cookie: "PHPSESSID=tok1" gives "tok1". A search without a Cookie header gives an empty string.
  static std::string tokenOf(const nlohmann::json& search) {
    for (const auto& h : search["headers"])
      if (h[0] == "Cookie") return h[1].get<std::string>().substr(std::string("PHPSESSID=").size());
    return {};
  }
  // Reads the whole log so far on each call, so a count can only be polled upwards; pass a text
  // long enough to match one kind of line.
  size_t logged(const std::string& text) const {
    std::string log = svc->process().stderrText();
    size_t n = 0;
    for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
    return n;
  }

  FakeMarketplace market{listings()};
  std::unique_ptr<RunningService> svc;
};

TEST_F(SearchBudget, AnExpiredTokenRestsAndTheOtherCarriesOnWithNoFailureCounted) {
  // No spacing lets the four books go through quickly, while five minutes of rest outlast the
  // test, so the expired token cannot return and be refused a third time.
  start("api_rate_limit: 0\ntoken_rest_minutes: 5\n");
  addTokens(R"([{"username":"old","token":"expired"},{"username":"new","token":"tok1"}])");
  addBooks(4);
  ASSERT_TRUE(eventually([&] { return callbacks() == 4; })) << svc->process().stderrText();
  // The sum covers all four books, so a single refusal charged to any of them would show here.
  EXPECT_EQ(firstRow(svc->dbPath(), "SELECT SUM(fail_count) FROM goods_pricing"), "0");
  size_t expired = 0;
  for (const auto& s : searches()) expired += tokenOf(s) == "expired";
  EXPECT_EQ(expired, 2u);  // refused twice, then left to rest
  EXPECT_EQ(logged("token休息: old, 至 "), 1u) << svc->process().stderrText();
  // tok1 was still usable, so the line about all tokens resting must not appear.
  EXPECT_EQ(logged("所有token休息中"), 0u);

  // The entries come in the order the tokens were added: index 0 is "old", index 1 is "new".
  auto health = nlohmann::json::parse(svc->get("/api/token/health").body)["data"]["tokens"];
  EXPECT_TRUE(health[0]["restingUntil"].is_string()) << health;
  EXPECT_NE(health[0]["restReason"].get<std::string>().find("请先登录"), std::string::npos) << health;
  EXPECT_EQ(health[1]["restingUntil"], nullptr) << health;
  EXPECT_EQ(health[1]["restReason"], nullptr) << health;
}

TEST_F(SearchBudget, EveryTokenRestingSearchesNothingCountsNothingAndSaysSoOnceEachWay) {
  start("api_rate_limit: 0\ntoken_rest_minutes: 5\n");
  addTokens(R"([{"username":"old","token":"expired"}])");
  addBooks(1);
  ASSERT_TRUE(eventually([&] { return logged("所有token休息中, 最早 ") == 1; })) << svc->process().stderrText();
  // Taken once the rest has been logged, this is the baseline for the quiet period below.
  const size_t sent = searches().size();
  EXPECT_EQ(sent, 2u);
  auto stats = nlohmann::json::parse(svc->get("/api/stats").body)["data"];
  EXPECT_TRUE(stats["allTokensRestingUntil"].is_string()) << stats;
  // Three ticks go by: nothing is searched, nothing counted, nothing logged again.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(searches().size(), sent);
  // A row of "0|NULL" means no failure counted and no price stored, so the book is still waiting
  // to be priced.
  EXPECT_EQ(firstRow(svc->dbPath(), "SELECT fail_count, final_price FROM goods_pricing"), "0|NULL");
  EXPECT_EQ(logged("所有token休息中"), 1u);

  // The seller logs in again: the new session searches at the next tick.
  svc->post("/api/token/update", "id=1&username=old&token=tok2&is_enable=1");
  // No new query is posted: the callback comes from the book that waited through the rest.
  ASSERT_TRUE(eventually([&] { return callbacks() == 1; })) << svc->process().stderrText();
  EXPECT_EQ(logged("token恢复可用: old"), 1u) << svc->process().stderrText();
  EXPECT_EQ(logged("所有token休息中"), 1u);
  EXPECT_EQ(nlohmann::json::parse(svc->get("/api/stats").body)["data"]["allTokensRestingUntil"], nullptr);
}

TEST_F(SearchBudget, ThreeSearchesAtOnceEachWithItsOwnTokenAndSpacing) {
  // The limit of one second applies to each token separately, so three tokens allow three searches
  // at once.
  start("api_rate_limit: 1\nsearch_concurrency: 3\n");
  addTokens(R"([{"username":"a","token":"tok1"},{"username":"b","token":"tok2"},{"username":"c","token":"tok3"}])");
  addBooks(9);
  ASSERT_TRUE(eventually([&] { return callbacks() == 9; })) << svc->process().stderrText();
  const auto seen = searches();
  ASSERT_EQ(seen.size(), 9u);  // one search per book: no book was in two cycles
  int most = 0;
  std::map<std::string, std::vector<int64_t>> at;
  std::map<std::string, int> perBook;
  for (const auto& s : seen) {
    most = std::max(most, s["inFlight"].get<int>());
    // The simulator's count includes the search itself, so 1 means no other search was using that
    // session.
    EXPECT_EQ(s["tokenInFlight"], 1) << s;
    at[tokenOf(s)].push_back(s["atMs"].get<int64_t>());
    const std::string target = s["target"];
    // Skips the eight characters of "keyword=" and takes the three-digit ISBN after it, such as
    // 905.
    ++perBook[target.substr(target.find("keyword=") + 8, 3)];
  }
  EXPECT_LE(most, 3);
  EXPECT_GE(most, 2);  // they did overlap
  // Nine searches over nine different ISBNs leave exactly one for each book.
  EXPECT_EQ(perBook.size(), 9u);
  for (const auto& [token, times] : at) {
    // Gaps are compared within one token only; times of 100, 1100 and 2150 give 1000 and 1050,
    // which pass. Searches by different tokens may be closer together.
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 1000) << token;
  }
  EXPECT_EQ(firstRow(svc->dbPath(), "SELECT COUNT(*) FROM goods_pricing WHERE final_price > 0"), "9");
}

}  // namespace
}  // namespace pricing::testing
