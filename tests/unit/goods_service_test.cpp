#include "service/goods_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "net/logger.hpp"
#include "service/marketplace_client.hpp"
#include "support/await.hpp"
#include "support/gate.hpp"
#include "support/log_capture.hpp"
#include "support/sqlite_peek.hpp"
#include "support/test_db.hpp"
#include "support/tls_server.hpp"

namespace pricing::service {
namespace {

// The marketplace as the cycle sees it, scripted: every search answers `found` (with `body` as the
// answer's text), every callback `callbackOutcome` (the shop answering `callbackStatus`), or goes
// on to `callbacksTo` when set; each call is recorded.
class ScriptedMarketplace : public Marketplace, public Shop {
 public:
  Result<model::BookInfo> found = pricing::fail("查询失败，没有数据！");
  std::string body = "{}";
  Status callbackOutcome;
  int callbackStatus = 200;
  Shop* callbacksTo = nullptr;
  std::vector<std::pair<std::string, SearchTerms>> searches;      // token, terms
  std::vector<std::pair<std::string, CallbackValues>> callbacks;  // url, values

  SearchOutcome search(const std::string& token, const SearchTerms& terms) override {
    searches.emplace_back(token, terms);
    return answerTo(terms);
  }
  // The scripted listing, with the body's listings decoded as the client decodes an answer.
  SearchOutcome answerTo(const SearchTerms& terms) const {
    return {.url = "https://search.example/",
            .status = 200,
            .body = body,
            .listing = found,
            .listings = readSearchAnswer(body, terms.queryIndex).listings};
  }
  Result<std::string> login(const std::string&, const std::string&) override {
    ADD_FAILURE() << "the pricing cycle never logs in";
    return pricing::fail("登录失败，未知错误！");
  }
  Result<UserInfo> profile(const std::string&) override {
    ADD_FAILURE() << "the pricing cycle never asks for a profile";
    return pricing::fail("获取用户失败！");
  }
  Result<int> sendCallback(const std::string& url, const CallbackValues& values) override {
    callbacks.emplace_back(url, values);
    if (callbacksTo) return callbacksTo->sendCallback(url, values);
    if (!callbackOutcome) return std::unexpected(callbackOutcome.error());
    return callbackStatus;
  }
};

model::BookInfo listing(std::string price, std::string shippingFee) {
  model::BookInfo info;
  info.Price = std::move(price);
  info.ShippingFee = std::move(shippingFee);
  return info;
}

TEST(PriceFormula, WorkedExamplesAndCentRounding) {
  struct Case {
    double price, shipping, down, minShipping, minPrice, want;
  };
  const Case cases[] = {
      {25.80, 6.00, 1.00, 5.00, 9.90, 25.80},
      {8.00, 0.00, 1.00, 5.00, 9.90, 9.90},
      {3.00, 4.00, 2.00, 5.00, 0.00, 0.00},
      {10.125, 0, 0, 0, 0, 10.12},  // an exact half goes to the even digit
      {10.375, 0, 0, 0, 0, 10.38},
      {10.135, 0, 0, 0, 0, 10.13},  // 10.135 is stored just below the half
      {1, 0, 5, 0, -100, -4},
  };
  for (const auto& c : cases)
    EXPECT_EQ(computeFinalPrice(c.price, c.shipping, c.down, c.minShipping, c.minPrice), c.want) << c.price;
  EXPECT_EQ(computeFinalPrice(1, 0, 0, 0, INFINITY), INFINITY);
}

TEST(Hundredths, RoundedToTheNearestCentAndSaturated) {
  const std::pair<double, int64_t> cases[] = {
      // Each of these × 100 lies just below the whole number: truncation would drop a cent.
      {16.15, 1615}, {19.99, 1999}, {0.29, 29}, {-0.29, -29}, {-0.57, -57}, {4.35, 435},
      {6.789, 679},  // a fallback price is posted unrounded by the formula
      {9.90, 990}, {5.00, 500}, {9.5, 950}, {0, 0},
      {0.125, 13}, {-0.125, -13},  // exact halves go away from zero
      {1e300, std::numeric_limits<int64_t>::max()},
      {-1e300, std::numeric_limits<int64_t>::min()},
      {INFINITY, std::numeric_limits<int64_t>::max()},
      {-INFINITY, std::numeric_limits<int64_t>::min()},
      {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<int64_t>::min()},
  };
  for (const auto& [amount, want] : cases) EXPECT_EQ(toHundredths(amount), want) << amount;
}

std::string answer(const std::string& list, int total) {
  return "{\"status\":1,\"errType\":\"\",\"message\":\"\",\"systemTime\":1700000000000,\"data\":{\"itemResponse\":{"
         "\"total\":" + std::to_string(total) + ",\"list\":[" + list + "]}}}";
}

const std::string kThree =
    "{\"title\":\"A\",\"isbn\":\"1\",\"price\":12.5,\"postage\":{\"shippingList\":[]}},"
    "{\"TITLE\":\"B\",\"author\":\"W\",\"press\":\"P\",\"pubDateText\":\"2001\",\"price\":8,"
    "\"postage\":{\"shippingList\":[{\"shippingFee\":1},{\"shippingFee\":2},{\"shippingFee\":3.456}]}},"
    "{\"title\":\"C\",\"price\":10.125,\"postage\":null}";

TEST(SearchAnswer, PicksTheListingByPositionOrTheLast) {
  const std::pair<int64_t, const char*> picks[] = {{1, "A"}, {2, "B"}, {3, "C"}, {0, "C"}, {-1, "C"}, {4, "C"}};
  for (const auto& [index, title] : picks) {
    auto info = decodeSearchAnswer(answer(kThree, 3), index);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->BookName, title) << index;
  }
  auto a = decodeSearchAnswer(answer(kThree, 3), 1);
  EXPECT_EQ(a->Price, "12.50");
  EXPECT_EQ(a->ShippingFee, "");
  auto b = decodeSearchAnswer(answer(kThree, 3), 2);
  EXPECT_EQ(b->ShippingFee, "3.46");
  EXPECT_EQ(b->Author, "W");
  EXPECT_EQ(b->Publisher, "P");
  EXPECT_EQ(b->PubDate, "2001");
  EXPECT_EQ(decodeSearchAnswer(answer(kThree, 3), 3)->Price, "10.12");
}

// Each failure's text, and what kind it is: a refusal keeps the marketplace's own words.
TEST(SearchAnswer, FailureTexts) {
  using namespace model::search_failure;
  struct Case {
    std::string body, prefix;
    const char* kind;
  };
  const Case cases[] = {
      {answer("", 3), "查询失败，没有数据！", kNoListing},
      {answer(kThree, 0), "查询失败，没有数据！", kNoListing},
      {"{\"status\":0,\"errType\":\"NOT_LOGIN\",\"message\":\"请先登录\"}", "错误信息: 请先登录，状态码: NOT_LOGIN",
       kRefused},
      {"{\"status\":-3}", "错误信息: ，状态码: ", kRefused},
      {"<html>login</html>", "解析JSON失败: ", kUnreadable},
      {"{\"status\":\"1\"}", "解析JSON失败: ", kUnreadable},
      {"{\"status\":1.0}", "解析JSON失败: ", kUnreadable},
      {"{\"status\":1,\"systemTime\":\"x\"}", "解析JSON失败: ", kUnreadable},
      {"{\"status\":1} {}", "解析JSON失败: ", kUnreadable},
      {answer("{\"price\":\"8\"}", 1), "解析JSON失败: ", kUnreadable},
      {answer("{\"postage\":{\"shippingList\":[{\"shippingFee\":\"1\"}]}}", 1), "解析JSON失败: ", kUnreadable},
  };
  for (const Case& c : cases) {
    auto r = decodeSearchAnswer(c.body, 1);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u) << c.body << " -> " << r.error().message();
    SearchVerdict v = readSearchAnswer(c.body, 1);
    EXPECT_STREQ(v.failure, c.kind) << c.body;
    EXPECT_EQ(v.refusal.has_value(), c.kind == std::string(kRefused)) << c.body;
  }
  SearchVerdict refused = readSearchAnswer(cases[2].body, 1);
  ASSERT_TRUE(refused.refusal);
  EXPECT_EQ(std::tie(refused.refusal->status, refused.refusal->errType, refused.refusal->message),
            std::make_tuple(int64_t{0}, std::string("NOT_LOGIN"), std::string("请先登录")));
  SearchVerdict found = readSearchAnswer(answer(kThree, 3), 1);
  EXPECT_TRUE(found.listing);
  EXPECT_EQ(found.failure, nullptr);
}

// kThree as a decision record keeps its listings.
const std::string kThreeRecorded =
    R"([{"position":1,"title":"A","isbn":"1","author":"","press":"","price":12.5,"shippingFee":null},)"
    R"({"position":2,"title":"B","isbn":"","author":"W","press":"P","price":8,"shippingFee":3.456},)"
    R"({"position":3,"title":"C","isbn":"","author":"","press":"","price":10.125,"shippingFee":null}])";

// The record's listings are the answer's as the pick reads them: in order, the first ones only, the
// position the pick takes, and the pick's own failure texts for an answer it cannot read.
TEST(SearchAnswer, ListingsForTheRecordAreThoseThePickReads) {
  auto all = decodeSearchListings(answer(kThree, 3), kRecordedListings);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->count, 3);
  EXPECT_EQ(listingsJson(all->first), kThreeRecorded);
  for (int64_t index : {1, 2, 3, 0, -1, 4}) {
    auto picked = decodeSearchAnswer(answer(kThree, 3), index);
    ASSERT_TRUE(picked);
    EXPECT_EQ(all->first[static_cast<size_t>(pickedPosition(index, all->count) - 1)].title, picked->BookName) << index;
  }
  auto cut = decodeSearchListings(answer(kThree, 3), 2);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->count, 3);
  ASSERT_EQ(cut->first.size(), 2u);
  EXPECT_EQ(cut->first.back().title, "B");
  // A refusal that still lists something keeps it; the record's outcome says it was refused.
  auto refused = decodeSearchListings(
      "{\"status\":0,\"data\":{\"itemResponse\":{\"total\":0,\"list\":[{\"title\":\"X\"}]}}}", 20);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->count, 1);
  for (const char* body : {"<html>login</html>", "{\"status\":1} {}", "{\"status\":1,\"systemTime\":\"x\"}"}) {
    auto listings = decodeSearchListings(body, 20);
    ASSERT_FALSE(listings) << body;
    EXPECT_EQ(listings.error().message(), decodeSearchAnswer(body, 1).error().message());
  }
  model::ListingSeen unreadable;
  unreadable.position = 1;
  unreadable.title = "<&>";
  unreadable.price = INFINITY;
  EXPECT_EQ(listingsJson({unreadable}),
            R"([{"position":1,"title":"\u003c\u0026\u003e","isbn":"","author":"","press":"","price":null,)"
            R"("shippingFee":null}])");
}

// The engine with its three stores on a test database.
struct Engine {
  Engine(database::Database& db, int64_t rateLimit, std::string callbackURL, ScriptedMarketplace& market,
         Clock clock = {})
      : tokens(db), goods(db), settings(db),
        svc(rateLimit, std::move(callbackURL), tokens, goods, settings, market, market, std::move(clock)) {}
  repository::TokenRepository tokens;
  repository::GoodsRepository goods;
  repository::ConfigRepository settings;
  GoodsService svc;
};

// A clock that moves only when the engine sleeps.
struct FakeTime {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  std::vector<std::chrono::steady_clock::duration> sleeps;
  Clock clock() {
    return Clock{[this] { return now; },
                 [this](std::chrono::steady_clock::duration d, std::stop_token) {
                   sleeps.push_back(d);
                   now += d;
                 }};
  }
};

TEST(RateLimit, SpacingCountedBetweenLetThroughMoments) {
  testing::TestDatabase db;
  FakeTime t;
  ScriptedMarketplace market;
  Engine e(db.db(), 3, "", market, t.clock());
  auto* svc = &e.svc;
  svc->rateLimitWait();  // the first search never waits
  EXPECT_TRUE(t.sleeps.empty());
  t.now += std::chrono::seconds(1);
  svc->rateLimitWait();
  ASSERT_EQ(t.sleeps.size(), 1u);
  EXPECT_EQ(t.sleeps[0], std::chrono::seconds(2));
  t.now += std::chrono::seconds(5);
  svc->rateLimitWait();
  EXPECT_EQ(t.sleeps.size(), 1u);

  FakeTime off;
  Engine offEngine(db.db(), 0, "", market, off.clock());
  auto* none = &offEngine.svc;
  none->rateLimitWait();
  none->rateLimitWait();
  EXPECT_TRUE(off.sleeps.empty());
}

TEST(Search, NoEnabledTokenSendsNothingAndKeepsThePosition) {
  testing::TestDatabase db;
  ScriptedMarketplace market;
  Engine e(db.db(), 0, "", market);
  auto* svc = &e.svc;
  auto* tokens = &e.tokens;
  auto r = svc->outGetAllGoods("1", "", "", "", "", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "没有可用的token");
  ASSERT_TRUE(tokens->Insert("u", "t", false));
  EXPECT_EQ(svc->outGetAllGoods("1", "", "", "", "", 1).error().message(), "没有可用的token");
  EXPECT_TRUE(market.searches.empty());

  // The position is kept across the failures: the first enabled token goes first, then the next.
  ASSERT_TRUE(tokens->Insert("v", "t2", true));
  ASSERT_TRUE(tokens->Insert("w", "t3", true));
  for (int i = 0; i < 3; ++i) (void)svc->outGetAllGoods("1", "", "", "", "", 1);
  ASSERT_EQ(market.searches.size(), 3u);
  EXPECT_EQ(market.searches[0].first, "t2");
  EXPECT_EQ(market.searches[1].first, "t3");
  EXPECT_EQ(market.searches[2].first, "t2");
}

// Collects the process logger's entries for the length of a test.
class CapturedLog {
 public:
  CapturedLog() {
    net::logger().setOutput([this](std::string_view entry) { text_ += entry; });
  }
  ~CapturedLog() { net::logger().setOutput(nullptr); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// With no token the search fails without sending anything, so the cycle falls back to the new
// price; one that the shop could not be told is counted as a failure instead of being stored.
TEST(Cycle, UnusableFallbackPriceIsCountedAsAFailure) {
  struct Case {
    const char* newPrice;  // as SQL: 1e999 is stored as infinity, which reads as 0 (no fallback price)
    const char* logged;    // the cycle's line, or "" when the price is stored
    int64_t posted = 0;    // the sale price posted to the shop (hundredths) when it is stored
  };
  const Case cases[] = {
      // Below the book's floor of 0 the new price is the floor, and 0 cannot be posted either.
      {"-5", "定时任务[1]计算价格无效(final_price=0.00, fail_count=3)\n"},
      {"0.004", "定时任务[1]计算价格无效(final_price=0.00, fail_count=3)\n"},  // 0 hundredths
      // An amount that is not finite reads as 0: no new price, so the search's failure is counted.
      {"1e999", "定时任务[1]查询Lorvo失败(fail_count=3): 没有可用的token\n"},
      {"-1e999", "定时任务[1]查询Lorvo失败(fail_count=3): 没有可用的token\n"},
      {"1e17", "定时任务[1]计算价格无效(final_price=100000000000000000.00, fail_count=3)\n"},  // beyond int64
      {"0.005", "", 1},  // one hundredth
      {"9.5", "", 950},
  };
  for (const auto& c : cases) {
    testing::TestDatabase db;
    db.sql("INSERT INTO lorvo_config (id, new_price, placeholder_down_price, min_shipping_fee, min_price, query_index) "
           "VALUES (1, " + std::string(c.newPrice) + ", 0, 0, 0, 0)");
    db.sql("INSERT INTO goods_pricing (isbn, book_name, author, publishing, out_id, quality, query_index, user_id, "
           "fail_count, placeholder_down_price, min_shipping_fee, min_price) "
           "VALUES ('1', '', '', '', 'o', '', 1, 'u', 2, 0, 5, 0)");
    ScriptedMarketplace market;
    Engine e(db.db(), 0, "http://shop.example/cb", market);
    auto* svc = &e.svc;
    CapturedLog log;
    svc->syncGoodsPricing();
    EXPECT_TRUE(market.searches.empty());
    if (*c.logged) {
      EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.newPrice << "\n" << log.text();
      EXPECT_EQ(log.text().find("回调"), std::string::npos) << c.newPrice << "\n" << log.text();
      EXPECT_TRUE(market.callbacks.empty()) << c.newPrice;
      EXPECT_EQ(db.scalar("SELECT fail_count FROM goods_pricing"), 3) << c.newPrice;
      EXPECT_EQ(db.scalar("SELECT COALESCE(price, shipping_fee, final_price) IS NULL FROM goods_pricing"), 1)
          << c.newPrice;
    } else {
      EXPECT_NE(log.text().find("定时任务[1]更新成功: price=0.00, shipping_fee=0.00\n"), std::string::npos)
          << c.newPrice << "\n" << log.text();
      ASSERT_EQ(market.callbacks.size(), 1u) << c.newPrice;
      EXPECT_EQ(market.callbacks[0].second.salePrice, c.posted) << c.newPrice;
      EXPECT_EQ(market.callbacks[0].second.cost, 500) << c.newPrice;
      EXPECT_EQ(db.scalar("SELECT fail_count FROM goods_pricing"), 2) << c.newPrice;
      EXPECT_EQ(db.scalar("SELECT final_price = " + std::string(c.newPrice) + " FROM goods_pricing"), 1) << c.newPrice;
    }
  }
}

TEST(Registration, ZeroIsbnStoresNothingAndStoreFailuresAreCarried) {
  testing::TestDatabase db;
  testing::LogCapture log;
  ScriptedMarketplace market;
  Engine e(db.db(), 0, "", market);
  auto* svc = &e.svc;
  model::QueryRequest q;
  q.isbn = "0";
  auto query = [&] {
    return testing::awaitResult<model::QueryResponse>([&](auto done) { svc->QueryGoods(q, done); });
  };
  auto r = query();
  EXPECT_EQ(r.Code, 200);
  EXPECT_EQ(r.ID, 0);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM goods_pricing"), 0);
  q.isbn = " 0";
  EXPECT_EQ(query().ID, 1);
  EXPECT_TRUE(log.messages().empty());

  // A file that refuses the row (a full disk, a read-only file), then a closed handle: the caller
  // gets code 500 and the seller's log gets the same text.
  db.sql("CREATE TRIGGER refuse BEFORE INSERT ON goods_pricing BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  auto refused = query();
  EXPECT_EQ(refused.Code, 500);
  EXPECT_EQ(refused.Message, "保存记录失败: 插入记录失败: constraint failed: disk is full (1811)");
  ASSERT_TRUE(db.db().close());
  auto failed = query();
  EXPECT_EQ(failed.Code, 500);
  EXPECT_EQ(failed.Message, "保存记录失败: 插入记录失败: sql: database is closed");
  EXPECT_EQ(log.messages(), (std::vector<std::string>{refused.Message, failed.Message}));
}

// A failed search with no fallback price counts a failure; when that count cannot be stored the
// log says so (the row is then picked again at once).
TEST(PricingCycle, FailureCountThatCannotBeStoredIsLogged) {
  struct Case {
    const char* name;
    bool refuseUpdates;
    int64_t failCount;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"stored", false, 1, {"定时任务[1]查询Lorvo失败(fail_count=1): 没有可用的token"}},
      {"refused",
       true,
       0,
       {"定时任务[1]查询Lorvo失败(fail_count=1): 没有可用的token",
        "定时任务[1]记录失败次数失败: 更新失败次数失败: constraint failed: read-only file (1811)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestDatabase db;
    ScriptedMarketplace market;
    Engine e(db.db(), 0, "", market);
    auto* svc = &e.svc;
    model::QueryRequest q;
    q.isbn = "1";
    ASSERT_EQ(testing::awaitResult<model::QueryResponse>([&](auto done) { svc->QueryGoods(q, done); }).ID, 1);
    if (c.refuseUpdates) {
      db.sql("CREATE TRIGGER refuse BEFORE UPDATE ON goods_pricing BEGIN SELECT RAISE(ABORT, 'read-only file'); END");
    }
    testing::LogCapture log;
    svc->syncGoodsPricing();
    EXPECT_EQ(log.messages(), c.log);
    EXPECT_EQ(db.scalar("SELECT fail_count FROM goods_pricing WHERE id = 1"), c.failCount);
  }
}

// Stopping while a cycle runs: a search cut short by the stop is no failure of the book's, and a
// cycle asked to stop before its search sends nothing. Either way the row stays as it was.
TEST(PricingCycle, StopDuringTheCycleLeavesTheRowAsItWas) {
  struct StoppingMarketplace : ScriptedMarketplace {
    GoodsService* svc = nullptr;
    SearchOutcome search(const std::string& token, const SearchTerms& terms) override {
      svc->RequestStop();  // the shutdown arrives while the search is in flight
      auto outcome = ScriptedMarketplace::search(token, terms);
      outcome.listing = pricing::fail("请求失败: [Get \"https://search.example/\": request cancelled]");
      return outcome;
    }
  };
  for (bool stopFirst : {false, true}) {
    SCOPED_TRACE(stopFirst ? "stopped before the search" : "stopped during the search");
    testing::TestDatabase db;
    StoppingMarketplace market;
    Engine e(db.db(), 0, "", market);
    market.svc = &e.svc;
    db.sql("INSERT INTO goods_pricing (isbn, book_name, author, publishing, out_id, quality, query_index, user_id, "
           "fail_count, placeholder_down_price, min_shipping_fee, min_price) "
           "VALUES ('1', '', '', '', 'o', '', 1, 'u', 2, 0, 0, 0)");
    db.sql("INSERT INTO lorvo_token (username, token, is_enable) VALUES ('s', 'tok', 1)");
    if (stopFirst) e.svc.RequestStop();
    testing::LogCapture log;
    e.svc.syncGoodsPricing();
    EXPECT_EQ(market.searches.size(), stopFirst ? 0u : 1u);
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(db.scalar("SELECT fail_count FROM goods_pricing WHERE id = 1"), 2);
    EXPECT_EQ(db.scalar("SELECT final_price IS NULL FROM goods_pricing WHERE id = 1"), 1);
  }
}

// One waiting book (id 1) with its terms and margins (placeholder down 1, minimum shipping 5, the
// given floor), two failures behind it, an enabled token, and the new price as saved settings.
void seedBook(testing::TestDatabase& db, double minPrice, double newPrice) {
  db.sql("INSERT INTO lorvo_config (id, new_price, placeholder_down_price, min_shipping_fee, min_price, query_index) "
         "VALUES (1, " + std::to_string(newPrice) + ", 0, 0, 0, 0)");
  db.sql("INSERT INTO goods_pricing (isbn, book_name, author, publishing, out_id, quality, query_index, user_id, "
         "fail_count, placeholder_down_price, min_shipping_fee, min_price) "
         "VALUES ('978', 'B', 'A', 'P', 'o&1', 'Q', 2, 'u', 2, 1, 5, " + std::to_string(minPrice) + ")");
  db.sql("INSERT INTO lorvo_token (username, token, is_enable) VALUES ('s', 'tok', 1)");
}

// What the search brings back decides what is stored and posted: the listing's price through the
// formula, the new price when nothing usable was found, or one more failure when neither is there.
TEST(PricingCycle, SearchOutcomeDecidesWhatIsStoredAndPosted) {
  struct Case {
    const char* name;
    Result<model::BookInfo> found;
    double minPrice, newPrice;
    std::vector<std::string> log;
    const char* stored;    // price|shipping_fee|final_price|fail_count
    int64_t posted = 0;    // sale price posted (hundredths); 0: nothing posted
  };
  const Case cases[] = {
      {"found",
       listing("25.80", "6.00"), 9.9, 0,
       {"定时任务[1]更新成功: price=25.80, shipping_fee=6.00",
        "回调成功: product_id=o&1, user_id=u, sale_price=2580, cost=500"},
       "25.8|6.0|25.8|2", 2580},
      {"found below the floor, no shipping fee listed",
       listing("8.00", ""), 9.9, 0,
       {"定时任务[1]更新成功: price=8.00, shipping_fee=0.00",
        "回调成功: product_id=o&1, user_id=u, sale_price=990, cost=500"},
       "8.0|0.0|9.9|2", 990},
      {"not found, no new price",
       pricing::fail("查询失败，没有数据！"), 9.9, 0,
       {"定时任务[1]查询Lorvo失败(fail_count=3): 查询失败，没有数据！"},
       "NULL|NULL|NULL|3"},
      {"refused with a text that would break the log line",
       pricing::fail("错误信息: a\n2024 forged，状态码: X"), 9.9, 0,
       {"定时任务[1]查询Lorvo失败(fail_count=3): 错误信息: a\\n2024 forged，状态码: X"},
       "NULL|NULL|NULL|3"},
      {"not found, new price",
       pricing::fail("查询失败，没有数据！"), 5, 7.5,
       {"定时任务[1]更新成功: price=0.00, shipping_fee=0.00",
        "回调成功: product_id=o&1, user_id=u, sale_price=750, cost=500"},
       "0.0|0.0|7.5|2", 750},
      // The book's floor holds for the new price as for a computed one.
      {"not found, new price below the floor",
       pricing::fail("查询失败，没有数据！"), 9.9, 7.5,
       {"定时任务[1]更新成功: price=0.00, shipping_fee=0.00",
        "回调成功: product_id=o&1, user_id=u, sale_price=990, cost=500"},
       "0.0|0.0|9.9|2", 990},
      // 3 + 0 - 1 - 5 is below a floor of 0: the margins ate the price.
      {"found, margins eat the price, no new price",
       listing("3.00", ""), 0, 0,
       {"定时任务[1]计算价格无效(final_price=0.00, fail_count=3)"},
       "NULL|NULL|NULL|3"},
      {"found, margins eat the price, new price",
       listing("3.00", ""), 0, 4.25,
       {"定时任务[1]更新成功: price=0.00, shipping_fee=0.00",
        "回调成功: product_id=o&1, user_id=u, sale_price=425, cost=500"},
       "0.0|0.0|4.25|2", 425},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestDatabase db;
    seedBook(db, c.minPrice, c.newPrice);
    ScriptedMarketplace market;
    market.found = c.found;
    Engine e(db.db(), 0, "http://shop.example/cb", market);
    auto* svc = &e.svc;
    testing::LogCapture log;
    svc->syncGoodsPricing();

    ASSERT_EQ(market.searches.size(), 1u);
    const auto& [token, terms] = market.searches[0];
    EXPECT_EQ(token, "tok");
    EXPECT_EQ(std::tie(terms.isbn, terms.bookName, terms.author, terms.publishing, terms.quality),
              std::tie("978", "B", "A", "P", "Q"));
    EXPECT_EQ(terms.queryIndex, 2);
    EXPECT_EQ(log.messages(), c.log);
    EXPECT_EQ(testing::firstRow(db.path(), "SELECT price, shipping_fee, final_price, fail_count FROM goods_pricing"),
              c.stored);
    if (c.posted == 0) {
      EXPECT_TRUE(market.callbacks.empty());
      continue;
    }
    ASSERT_EQ(market.callbacks.size(), 1u);
    const auto& [url, values] = market.callbacks[0];
    EXPECT_EQ(url, "http://shop.example/cb");
    EXPECT_EQ(values.productID, "o&1");
    EXPECT_EQ(values.userID, "u");
    EXPECT_EQ(values.salePrice, c.posted);
    EXPECT_EQ(values.cost, 500);
  }
}

// The shop's answer to the callback decides the log line: only a 2xx answer is a delivery; with no
// callback address nothing is posted.
TEST(PricingCycle, CallbackOutcomeIsLogged) {
  struct Case {
    const char* name;
    std::string callbackURL;
    Status outcome;
    std::vector<std::string> log;  // after the price line
    int status = 200;              // the shop's answer, when it answers
  };
  const Case cases[] = {
      {"answered", "http://shop.example/cb", {}, {"回调成功: product_id=o&1, user_id=u, sale_price=2580, cost=500"}},
      {"answered 204", "http://shop.example/cb", {}, {"回调成功: product_id=o&1, user_id=u, sale_price=2580, cost=500"},
       204},
      // An answer that is not 2xx did not take the price.
      {"answered 500", "http://shop.example/cb", {}, {"回调失败: 状态码 500"}, 500},
      {"answered 302", "http://shop.example/cb", {}, {"回调失败: 状态码 302"}, 302},
      {"failed", "http://shop.example/cb", pricing::fail("[POST \"x\": refused\n]"),
       {"回调失败: [POST \"x\": refused\\n]"}},
      {"no address", "", pricing::fail("never asked"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestDatabase db;
    seedBook(db, 0, 0);
    ScriptedMarketplace market;
    market.found = listing("25.80", "6.00");
    market.callbackOutcome = c.outcome;
    market.callbackStatus = c.status;
    Engine e(db.db(), 0, c.callbackURL, market);
    auto* svc = &e.svc;
    testing::LogCapture log;
    svc->syncGoodsPricing();
    std::vector<std::string> want{"定时任务[1]更新成功: price=25.80, shipping_fee=6.00"};
    want.insert(want.end(), c.log.begin(), c.log.end());
    EXPECT_EQ(log.messages(), want);
    EXPECT_EQ(market.callbacks.size(), c.callbackURL.empty() ? 0u : 1u);
    // The price stays stored whatever the shop answered: the book is not searched again.
    EXPECT_EQ(testing::firstRow(db.path(), "SELECT final_price, fail_count FROM goods_pricing"), "25.8|2");
  }
}

// A shop that takes the callback and never answers holds a cycle only for the client's time limit:
// the failure is logged, the timer's next cycle runs and prices the next book.
TEST(PricingCycle, CallbackPeerThatNeverAnswersEndsTheCycleAtItsTimeLimit) {
  testing::TestHttpServer shop([](const testing::RecordedRequest&) {
    testing::CannedResponse silence;
    silence.delivery = testing::Delivery::NoAnswer;
    return silence;
  });
  ASSERT_TRUE(shop.start());
  constexpr auto kLimit = std::chrono::milliseconds(300);
  MarketplaceTimeLimits limits;
  limits.cycle = kLimit;
  MarketplaceClient client({}, limits);
  testing::TestDatabase db;
  seedBook(db, 0, 0);
  db.sql("INSERT INTO goods_pricing (isbn, book_name, author, publishing, out_id, quality, query_index, user_id, "
         "fail_count, placeholder_down_price, min_shipping_fee, min_price) "
         "VALUES ('2', '', '', '', 'o2', '', 1, 'u2', 0, 0, 0, 0)");
  ScriptedMarketplace market;
  market.found = listing("25.80", "6.00");
  market.callbacksTo = &client;
  Engine e(db.db(), 0, shop.url("127.0.0.1", "/cb"), market);
  auto* svc = &e.svc;

  testing::LogCapture log;
  std::vector<std::chrono::steady_clock::duration> took;
  const Clock clock;
  runTicker(
      clock, clock.now(), std::chrono::milliseconds(20),
      [&] {
        auto began = clock.now();
        svc->syncGoodsPricing();
        took.push_back(clock.now() - began);
      },
      [&] { return took.size() < 2; });

  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM goods_pricing WHERE final_price > 0"), 2);
  EXPECT_EQ(shop.requests().size(), 2u);  // each callback reached the peer
  std::vector<std::string> failures;
  for (const std::string& m : log.messages())
    if (m.starts_with("回调")) failures.push_back(m);
  ASSERT_EQ(failures.size(), 2u) << ::testing::PrintToString(log.messages());
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(failures[i].starts_with("回调失败: [")) << failures[i];
    EXPECT_NE(failures[i].find("deadline of 300 ms exceeded"), std::string::npos) << failures[i];
    EXPECT_GE(took[i], kLimit);
    // Generous for a loaded machine or a sanitizer build; the old limit was 30 s.
    EXPECT_LT(took[i], kLimit + std::chrono::seconds(3));
  }
}

}  // namespace
}  // namespace pricing::service

namespace pricing::service {
namespace {

TEST(Ticker, FirstTickAfterOnePeriodNoBurstsAfterASlowCycle) {
  FakeTime t;
  auto start = t.now;
  std::vector<int64_t> began, announced;  // seconds after start
  // Cycle lengths in seconds: the third cycle takes 3.5 periods.
  const int lengths[] = {0, 0, 35, 0, 0, 0};
  size_t n = 0;
  runTicker(
      t.clock(), start, std::chrono::seconds(10),
      [&] {
        began.push_back(std::chrono::duration_cast<std::chrono::seconds>(t.now - start).count());
        t.now += std::chrono::seconds(lengths[n++]);
      },
      [&] { return n < std::size(lengths); }, {},
      [&](std::chrono::steady_clock::time_point next) {
        announced.push_back(std::chrono::duration_cast<std::chrono::seconds>(next - start).count());
      });
  // 10, 20, 30 (ends at 65: the tick at 40 stays pending, 50 and 60 are dropped), 65 at once, then 70, 80.
  EXPECT_EQ(began, (std::vector<int64_t>{10, 20, 30, 65, 70, 80}));
  // Each next tick is told as soon as it is known: the pending one as due at the slow cycle's end.
  EXPECT_EQ(announced, (std::vector<int64_t>{10, 20, 30, 65, 70, 80, 90}));
}

// The timer task on the real clock: stopping it ends the wait for the next tick at once (an hour
// here) and no cycle runs after the stop.
TEST(Ticker, StopEndsTheWaitForTheNextTickAtOnce) {
  testing::TestDatabase db;
  ScriptedMarketplace market;
  Engine e(db.db(), 0, "", market);
  EXPECT_FALSE(e.svc.nextTickAt());
  const auto startedAt = std::chrono::system_clock::now();
  e.svc.StartTimerScheduler(3600);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the task is in its wait
  auto due = e.svc.nextTickAt();
  ASSERT_TRUE(due);
  EXPECT_GE(*due, startedAt + std::chrono::seconds(3599));
  EXPECT_LE(*due, std::chrono::system_clock::now() + std::chrono::seconds(3600));
  auto began = std::chrono::steady_clock::now();
  e.svc.StopTimerScheduler();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  EXPECT_TRUE(market.searches.empty());
  EXPECT_FALSE(e.svc.nextTickAt());
}

// Registrations leave the search's title index behind; each tick brings it up to date.
TEST(Ticker, EachTickBringsTheTitleIndexUpToDate) {
  testing::TestDatabase db;
  ScriptedMarketplace market;
  Engine e(db.db(), 0, "", market);
  // Priced books: the cycles find nothing to price.
  db.sql("INSERT INTO goods_pricing (isbn, book_name, final_price) VALUES ('1', '红楼梦', 5), ('2', '西游记', 6)");
  auto mark = [&] { return db.scalar("SELECT through FROM goods_title_search_mark"); };
  EXPECT_EQ(mark(), 0);
  e.svc.afterEachTick([&] { (void)e.goods.indexNewTitles(repository::kTitleIndexBatch); });
  e.svc.StartTimerScheduler(1);
  for (int i = 0; i < 100 && mark() != 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  e.svc.StopTimerScheduler();
  EXPECT_EQ(mark(), 2);
  EXPECT_TRUE(market.searches.empty());
}

}  // namespace
}  // namespace pricing::service

namespace pricing::service {
namespace {

using namespace std::chrono_literals;

// The start of every recorded cycle in these tests: 2024-06-01 12:00:00.250 UTC.
const auto kNoon = std::chrono::sys_days{std::chrono::year{2024} / 6 / 1} + 12h + 250ms;

// The engine writing its decision records to the test database (or, with records off, not).
struct RecordingEngine {
  RecordingEngine(database::Database& db, std::string callbackURL, ScriptedMarketplace& market, Clock clock, bool records,
                  int64_t days = 90)
      : tokens(db), goods(db), settings(db), attempts(db),
        svc(0, std::move(callbackURL), tokens, goods, settings, market, market, std::move(clock),
            {.repository = records ? &attempts : nullptr, .days = days, .wallNow = [] { return kNoon; }}) {}
  repository::TokenRepository tokens;
  repository::GoodsRepository goods;
  repository::ConfigRepository settings;
  repository::AttemptRepository attempts;
  GoodsService svc;
};

// A search that takes 1234 ms of the fake clock and answers kThree.
struct TimedMarketplace : ScriptedMarketplace {
  explicit TimedMarketplace(FakeTime& t) : time(t) { body = answer(kThree, 3); }
  SearchOutcome search(const std::string& token, const SearchTerms& terms) override {
    time.now += 1234ms;
    return ScriptedMarketplace::search(token, terms);
  }
  FakeTime& time;
};

// What a cycle does besides its record.
struct CycleEffects {
  std::vector<std::string> log;
  std::string stored;  // price|shipping_fee|final_price|fail_count
  std::vector<std::pair<std::string, CallbackValues>> callbacks;
};

// Each decision leaves one record that says how it was made; the cycle's log, stored row and
// callback are exactly those of the same cycle with records off.
TEST(CycleRecord, EachDecisionIsRecordedAndChangesNothingElse) {
  struct Case {
    const char* name;
    Result<model::BookInfo> found;
    double minPrice, newPrice;
    bool token;                // an enabled token is there
    const char* callbackURL;
    Status callbackOutcome;
    int callbackStatus;
    bool refuseUpdates;        // the goods rows cannot be written
    const char* decision;      // outcome|token_id|search_url|http_status|chosen_position|error
    const char* formula;       // price|shipping_fee|total|floor_applied|min_price|final_price
    const char* callback;      // callback|callback_status|callback_error|sale_price|cost
  };
  const auto notFound = pricing::fail("查询失败，没有数据！");
  const char* shop = "http://shop.example/cb";
  const Case cases[] = {
      {"priced", listing("25.80", "6.00"), 9.9, 0, true, shop, {}, 200, false,
       "priced|1|https://search.example/|200|2|NULL", "25.8|6.0|25.8|0|9.9|25.8", "sent|200|NULL|2580|500"},
      {"floored", listing("8.00", ""), 9.9, 0, true, shop, {}, 200, false,
       "priced|1|https://search.example/|200|2|NULL", "8.0|0.0|2.0|1|9.9|9.9", "sent|200|NULL|990|500"},
      {"not found, new price", notFound, 5, 7.5, true, shop, {}, 200, false,
       "fallback|1|https://search.example/|200|NULL|查询失败，没有数据！", "NULL|NULL|NULL|NULL|5.0|7.5",
       "sent|200|NULL|750|500"},
      {"not found, new price below the floor", notFound, 9.9, 7.5, true, shop, {}, 200, false,
       "fallback|1|https://search.example/|200|NULL|查询失败，没有数据！", "NULL|NULL|NULL|1|9.9|9.9",
       "sent|200|NULL|990|500"},
      {"margins eat the price, new price", listing("3.00", ""), 0, 4.25, true, shop, {}, 200, false,
       "fallback|1|https://search.example/|200|2|计算价格无效(final_price=0.00)", "3.0|0.0|-3.0|1|0.0|4.25",
       "sent|200|NULL|425|500"},
      {"not found, failure counted", notFound, 9.9, 0, true, shop, {}, 200, false,
       "failed|1|https://search.example/|200|NULL|查询失败，没有数据！", "NULL|NULL|NULL|NULL|9.9|NULL",
       "NULL|NULL|NULL|NULL|NULL"},
      {"margins eat the price, failure counted", listing("3.00", ""), 0, 0, true, shop, {}, 200, false,
       "failed|1|https://search.example/|200|2|计算价格无效(final_price=0.00)", "3.0|0.0|-3.0|1|0.0|0.0",
       "NULL|NULL|NULL|NULL|NULL"},
      {"no token, failure counted", notFound, 9.9, 0, false, shop, {}, 200, false,
       "no_token|NULL|NULL|0|NULL|没有可用的token", "NULL|NULL|NULL|NULL|9.9|NULL", "NULL|NULL|NULL|NULL|NULL"},
      {"no token, new price", notFound, 5, 7.5, false, shop, {}, 200, false,
       "no_token|NULL|NULL|0|NULL|没有可用的token", "NULL|NULL|NULL|NULL|5.0|7.5", "sent|200|NULL|750|500"},
      {"price not stored", listing("25.80", "6.00"), 9.9, 0, true, shop, {}, 200, true,
       "store_failed|1|https://search.example/|200|2|更新价格失败: constraint failed: read-only file (1811)",
       "25.8|6.0|25.8|0|9.9|25.8", "NULL|NULL|NULL|NULL|NULL"},
      {"failure count not stored", notFound, 9.9, 0, true, shop, {}, 200, true,
       "store_failed|1|https://search.example/|200|NULL|查询失败，没有数据！; 更新失败次数失败: constraint failed: "
       "read-only file (1811)",
       "NULL|NULL|NULL|NULL|9.9|NULL", "NULL|NULL|NULL|NULL|NULL"},
      {"callback not configured", listing("25.80", "6.00"), 9.9, 0, true, "", {}, 200, false,
       "priced|1|https://search.example/|200|2|NULL", "25.8|6.0|25.8|0|9.9|25.8",
       "not_configured|NULL|NULL|NULL|NULL"},
      {"callback answered 503", listing("25.80", "6.00"), 9.9, 0, true, shop, {}, 503, false,
       "priced|1|https://search.example/|200|2|NULL", "25.8|6.0|25.8|0|9.9|25.8", "failed|503|NULL|2580|500"},
      {"callback failed", listing("25.80", "6.00"), 9.9, 0, true, shop, pricing::fail("[POST \"x\": refused]"), 200,
       false, "priced|1|https://search.example/|200|2|NULL", "25.8|6.0|25.8|0|9.9|25.8",
       "failed|NULL|[POST \"x\": refused]|2580|500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cycle = [&](testing::TestDatabase& db, bool records) {
      seedBook(db, c.minPrice, c.newPrice);
      if (!c.token) db.sql("UPDATE lorvo_token SET is_enable = 0");
      if (c.refuseUpdates)
        db.sql("CREATE TRIGGER refuse BEFORE UPDATE ON goods_pricing BEGIN SELECT RAISE(ABORT, 'read-only file'); END");
      FakeTime t;
      TimedMarketplace market(t);
      market.found = c.found;
      market.callbackOutcome = c.callbackOutcome;
      market.callbackStatus = c.callbackStatus;
      RecordingEngine e(db.db(), c.callbackURL, market, t.clock(), records);
      testing::LogCapture log;
      e.svc.syncGoodsPricing();
      return CycleEffects{log.messages(),
                          testing::firstRow(db.path(), "SELECT price, shipping_fee, final_price, fail_count FROM "
                                                       "goods_pricing"),
                          market.callbacks};
    };
    testing::TestDatabase plainDb, recordedDb;
    CycleEffects plain = cycle(plainDb, false);
    CycleEffects recorded = cycle(recordedDb, true);
    EXPECT_EQ(recorded.log, plain.log);
    EXPECT_EQ(recorded.stored, plain.stored);
    ASSERT_EQ(recorded.callbacks.size(), plain.callbacks.size());
    for (size_t i = 0; i < plain.callbacks.size(); ++i) {
      EXPECT_EQ(recorded.callbacks[i].first, plain.callbacks[i].first);
      EXPECT_EQ(recorded.callbacks[i].second.salePrice, plain.callbacks[i].second.salePrice);
    }
    EXPECT_EQ(plainDb.scalar("SELECT COUNT(*) FROM pricing_attempt"), 0);

    const std::string path = recordedDb.path();
    EXPECT_EQ(recordedDb.scalar("SELECT COUNT(*) FROM pricing_attempt"), 1);
    EXPECT_EQ(testing::firstRow(path, "SELECT goods_id, preview, started_at, duration_ms, placeholder_down_price, "
                                      "min_shipping_fee FROM pricing_attempt"),
              std::string("1|0|2024-06-01T12:00:00.250Z|") + (c.token ? "1234" : "0") + "|1.0|5.0");
    EXPECT_EQ(testing::firstRow(path, "SELECT outcome, token_id, search_url, http_status, chosen_position, error FROM "
                                      "pricing_attempt"),
              c.decision);
    EXPECT_EQ(testing::firstRow(path, "SELECT price, shipping_fee, total, floor_applied, min_price, final_price FROM "
                                      "pricing_attempt"),
              c.formula);
    EXPECT_EQ(testing::firstRow(path, "SELECT callback, callback_status, callback_error, sale_price, cost FROM "
                                      "pricing_attempt"),
              c.callback);
    EXPECT_EQ(testing::firstRow(path, "SELECT listings FROM pricing_attempt"), c.token ? kThreeRecorded : "[]");
  }
}

// A cycle that decides nothing records nothing: no row waits, or the service stops first.
TEST(CycleRecord, NoDecisionNoRecord) {
  for (bool bookWaits : {false, true}) {
    SCOPED_TRACE(bookWaits ? "stopped before the search" : "no row waits");
    testing::TestDatabase db;
    if (bookWaits) seedBook(db, 9.9, 0);
    FakeTime t;
    TimedMarketplace market(t);
    RecordingEngine e(db.db(), "http://shop.example/cb", market, t.clock(), true);
    if (bookWaits) e.svc.RequestStop();
    e.svc.syncGoodsPricing();
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM pricing_attempt"), 0);
    EXPECT_TRUE(market.searches.empty());
  }
}

// A record that cannot be written, or old ones that cannot be removed, cost one log line; the book is
// priced and called back as ever.
TEST(CycleRecord, RecordFailureIsOneLogLine) {
  struct Case {
    const char* name;
    const char* trigger;
    int64_t earlierRecords;  // of the book, before the cycle
    const char* line;
  };
  const Case cases[] = {
      {"insert refused", "BEFORE INSERT", 0, "定时任务[1]保存定价记录失败: 插入定价记录失败: constraint failed: disk is full (1811)"},
      {"prune refused", "BEFORE DELETE", 200, "定时任务[1]清理定价记录失败: 清理定价记录失败: constraint failed: disk is full (1811)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestDatabase db;
    seedBook(db, 9.9, 0);
    db.sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(c.earlierRecords) + ") INSERT INTO pricing_attempt (goods_id, started_at, outcome) " +
           "SELECT 1, '2024-05-31T00:00:00.000Z', 'failed' FROM n WHERE " + std::to_string(c.earlierRecords) + " > 0");
    db.sql(std::string("CREATE TRIGGER refuse ") + c.trigger +
           " ON pricing_attempt BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
    FakeTime t;
    TimedMarketplace market(t);
    market.found = listing("25.80", "6.00");
    RecordingEngine e(db.db(), "http://shop.example/cb", market, t.clock(), true);
    testing::LogCapture log;
    e.svc.syncGoodsPricing();
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"定时任务[1]更新成功: price=25.80, shipping_fee=6.00",
                                                        "回调成功: product_id=o&1, user_id=u, sale_price=2580, cost=500",
                                                        c.line}));
    EXPECT_EQ(testing::firstRow(db.path(), "SELECT final_price FROM goods_pricing"), "25.8");
  }
}

// Each cycle removes at most a batch of records beyond the book's cap and of records past the
// history, so a backlog is worked off over several cycles; history_days 0 keeps every age.
TEST(CycleRecord, EachCycleWorksOffABatchOfTheBacklog) {
  struct Case {
    int64_t days;
    std::vector<std::pair<int64_t, int64_t>> left;  // after each cycle: this book's records, another's old ones
  };
  const Case cases[] = {
      {90, {{200, 50}, {200, 0}}},
      {0, {{200, 150}, {200, 150}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.days);
    testing::TestDatabase db;
    seedBook(db, 9.9, 0);  // never found: the book waits for the next cycle
    auto seed = [&](int64_t goodsId, int n, const char* startedAt) {
      db.sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) +
             ") INSERT INTO pricing_attempt (goods_id, started_at, outcome) SELECT " + std::to_string(goodsId) +
             ", '" + startedAt + "', 'failed' FROM n");
    };
    seed(1, 250, "2024-05-31T00:00:00.000Z");  // within 90 days of the cycles
    seed(2, 150, "2024-01-01T00:00:00.000Z");  // older
    FakeTime t;
    TimedMarketplace market(t);
    RecordingEngine e(db.db(), "", market, t.clock(), true, c.days);
    testing::LogCapture log;
    for (const auto& [book, other] : c.left) {
      e.svc.syncGoodsPricing();
      EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM pricing_attempt WHERE goods_id = 1"), book);
      EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM pricing_attempt WHERE goods_id = 2"), other);
      // The cycle's own record is among those kept.
      EXPECT_EQ(db.scalar("SELECT MAX(id) = (SELECT MAX(id) FROM pricing_attempt WHERE started_at = "
                          "'2024-06-01T12:00:00.250Z') FROM pricing_attempt WHERE goods_id = 1"),
                1);
    }
  }
}

// The book of seedBook as a preview is asked for it.
model::GoodsPricing seededBook(double minPrice) {
  model::GoodsPricing b;
  b.isbn = "978";
  b.bookName = "B";
  b.author = "A";
  b.publishing = "P";
  b.quality = "Q";
  b.queryIndex = 2;
  b.placeholderDownPrice = 1;
  b.minShippingFee = 5;
  b.minPrice = minPrice;
  return b;
}

// A preview decides exactly as the cycle does for the same book and answer, and leaves only its
// record behind: the row, its failure count, the shop and the token rotation's peers see nothing.
TEST(Preview, DecidesAsTheCycleWouldAndStoresOnlyItsRecord) {
  struct Case {
    const char* name;
    Result<model::BookInfo> found;
    double minPrice, newPrice;
    bool token;
    const char* sent;  // sale_price|cost a callback would carry
  };
  const auto notFound = pricing::fail("查询失败，没有数据！");
  const Case cases[] = {
      {"priced", listing("25.80", "6.00"), 9.9, 0, true, "2580|500"},
      {"floored", listing("8.00", ""), 9.9, 0, true, "990|500"},
      {"fallback", notFound, 5, 7.5, true, "750|500"},
      {"fallback floored", notFound, 9.9, 7.5, true, "990|500"},
      {"failed", notFound, 9.9, 0, true, "NULL|NULL"},
      {"margins eat the price", listing("3.00", ""), 0, 0, true, "NULL|NULL"},
      {"no token", notFound, 9.9, 0, false, "NULL|NULL"},
  };
  const char* decision =
      "SELECT outcome, token_id, search_url, http_status, chosen_position, error, listings, price, shipping_fee, "
      "total, floor_applied, placeholder_down_price, min_shipping_fee, min_price, final_price, duration_ms "
      "FROM pricing_attempt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = [&](testing::TestDatabase& db, bool preview) {
      seedBook(db, c.minPrice, c.newPrice);
      if (!c.token) db.sql("UPDATE lorvo_token SET is_enable = 0");
      FakeTime t;
      TimedMarketplace market(t);
      market.found = c.found;
      RecordingEngine e(db.db(), "http://shop.example/cb", market, t.clock(), true);
      testing::LogCapture log;
      if (preview) {
        auto preview = e.svc.previewPricing(seededBook(c.minPrice));
        EXPECT_TRUE(preview && preview->kind == GoodsService::Preview::Kind::decided);
        if (preview) {
          EXPECT_TRUE(preview->record.preview);
          EXPECT_FALSE(preview->record.goodsId);
          EXPECT_EQ(preview->record.id, db.scalar("SELECT id FROM pricing_attempt"));
        }
        EXPECT_TRUE(market.callbacks.empty());
        EXPECT_EQ(testing::firstRow(db.path(), "SELECT price, shipping_fee, final_price, fail_count FROM goods_pricing"),
                  "NULL|NULL|NULL|2");
      } else {
        e.svc.syncGoodsPricing();
      }
      return testing::firstRow(db.path(), decision);
    };
    testing::TestDatabase cycleDb, previewDb;
    EXPECT_EQ(run(previewDb, true), run(cycleDb, false));
    EXPECT_EQ(testing::firstRow(previewDb.path(), "SELECT goods_id, preview, started_at, callback, callback_status, "
                                                  "callback_error FROM pricing_attempt"),
              "NULL|1|2024-06-01T12:00:00.250Z|NULL|NULL|NULL");
    EXPECT_EQ(testing::firstRow(previewDb.path(), "SELECT sale_price, cost FROM pricing_attempt"), c.sent);
  }
}

// A preview is a search like the cycle's: it takes the next token, and it keeps the spacing from
// the cycle's last search, which then keeps it from the preview's.
TEST(Preview, SharesTheSpacingAndTheTokenRotationWithTheCycle) {
  testing::TestDatabase db;
  seedBook(db, 9.9, 0);
  db.sql("INSERT INTO lorvo_token (username, token, is_enable) VALUES ('s2', 'tok2', 1)");
  FakeTime t;
  TimedMarketplace market(t);  // finds nothing: the book waits for the next cycle
  repository::TokenRepository tokens(db.db());
  repository::GoodsRepository goods(db.db());
  repository::ConfigRepository settings(db.db());
  GoodsService svc(3, "", tokens, goods, settings, market, market, t.clock());
  testing::LogCapture log;
  svc.syncGoodsPricing();  // searches 1234 ms
  ASSERT_TRUE(svc.previewPricing(seededBook(9.9)));
  svc.syncGoodsPricing();
  ASSERT_EQ(market.searches.size(), 3u);
  EXPECT_EQ(market.searches[0].first, "tok");
  EXPECT_EQ(market.searches[1].first, "tok2");
  EXPECT_EQ(market.searches[2].first, "tok");
  EXPECT_EQ(t.sleeps, (std::vector<std::chrono::steady_clock::duration>{3s - 1234ms, 3s - 1234ms}));
}

// While a cycle's search is out, a preview waits for its answer before it searches itself; a
// stopping service answers a preview without searching.
TEST(Preview, ConcurrentWithACycleWaitsForItsSearchAndStopsWithTheService) {
  testing::TestDatabase db;
  seedBook(db, 9.9, 0);
  struct HeldMarketplace : ScriptedMarketplace {
    std::mutex mu;
    std::condition_variable cv;
    int inFlight = 0, most = 0, begun = 0;
    bool release = false;
    SearchOutcome search(const std::string& token, const SearchTerms& terms) override {
      std::unique_lock lock(mu);
      ++begun;
      most = std::max(most, ++inFlight);
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      --inFlight;
      auto outcome = ScriptedMarketplace::search(token, terms);
      return outcome;
    }
  } market;
  market.found = listing("25.80", "6.00");
  Engine e(db.db(), 0, "", market);
  testing::LogCapture log;
  std::jthread cycle([&] { e.svc.syncGoodsPricing(); });
  {
    std::unique_lock lock(market.mu);
    ASSERT_TRUE(market.cv.wait_for(lock, 10s, [&] { return market.begun == 1; }));
  }
  std::jthread preview([&] { EXPECT_TRUE(e.svc.previewPricing(seededBook(9.9))); });
  std::this_thread::sleep_for(100ms);
  {
    std::unique_lock lock(market.mu);
    EXPECT_EQ(market.begun, 1);
    market.release = true;
    market.cv.notify_all();
  }
  cycle.join();
  preview.join();
  EXPECT_EQ(market.begun, 2);
  EXPECT_EQ(market.most, 1);

  e.svc.RequestStop();
  auto stopped = e.svc.previewPricing(seededBook(9.9));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "服务正在停止");
  EXPECT_EQ(market.begun, 2);
}

template <class Pred>
bool within(std::chrono::milliseconds limit, Pred pred) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  return pred();
}

// A marketplace whose searches each wait at a gate of their own, in the order they start; it notes
// the ISBN of each search as it starts.
struct GatedMarketplace : ScriptedMarketplace {
  std::mutex mu;
  std::vector<std::string> started;
  std::array<testing::Gate, 4> gates;
  SearchOutcome search(const std::string&, const SearchTerms& terms) override {
    size_t i = 0;
    {
      std::lock_guard lock(mu);
      i = started.size();
      started.push_back(terms.isbn);
    }
    gates.at(i).pass();
    return answerTo(terms);
  }
  std::vector<std::string> isbns() {
    std::lock_guard lock(mu);
    return started;
  }
  void openAll() {
    for (auto& g : gates) g.open();
  }
};

model::GoodsPricing previewOf(const char* isbn) {
  model::GoodsPricing b = seededBook(9.9);
  b.isbn = isbn;
  return b;
}

GoodsService::Preview::Kind kindOf(const Result<GoodsService::Preview>& p) {
  EXPECT_TRUE(p);
  return p ? p->kind : GoodsService::Preview::Kind::decided;
}

// Previews take turns with the cycle: while one preview searches and another waits, a third is
// refused at once without a search, and the cycle that comes last still searches before the
// waiting preview.
TEST(Preview, ConcurrentPreviewsTakeTurnsWithTheCycleAndOnlyOneWaits) {
  using Kind = GoodsService::Preview::Kind;
  testing::TestDatabase db;
  seedBook(db, 9.9, 0);
  GatedMarketplace market;
  market.found = listing("25.80", "6.00");
  Engine e(db.db(), 0, "", market);
  testing::LogCapture log;
  std::jthread searching([&] { EXPECT_EQ(kindOf(e.svc.previewPricing(previewOf("p1"))), Kind::decided); });
  ASSERT_TRUE(market.gates[0].arrived(1));
  std::jthread waiting([&] { EXPECT_EQ(kindOf(e.svc.previewPricing(previewOf("p2"))), Kind::decided); });
  ASSERT_TRUE(within(10s, [&] { return e.svc.searchTurnWaiting().preview; }));

  EXPECT_EQ(kindOf(e.svc.previewPricing(previewOf("p3"))), Kind::previewWaiting);

  std::jthread cycle([&] { e.svc.syncGoodsPricing(); });
  ASSERT_TRUE(within(10s, [&] { return e.svc.searchTurnWaiting().cycles == 1; }));
  market.openAll();
  searching.join();
  waiting.join();
  cycle.join();
  EXPECT_EQ(market.isbns(), (std::vector<std::string>{"p1", "978", "p2"}));
  EXPECT_EQ(testing::firstRow(db.path(), "SELECT final_price FROM goods_pricing"), "25.8");
}

// A preview whose client has left is dropped without a search or a record, whenever the engine
// learns of it: before it asks for the turn, or during the spacing wait of its turn, which it then
// leaves at once. The spacing of the next search still counts from the last one that went out.
TEST(Preview, AClientThatLeftIsDroppedBeforeTheSearch) {
  struct Case {
    const char* name;
    bool leftBefore;
    std::vector<std::chrono::steady_clock::duration> sleeps;  // the preview's, then the next cycle's
  };
  const Case cases[] = {
      {"before it asks for the turn", true, {3s - 1234ms}},
      {"during the spacing", false, {50ms, 3s - 1234ms - 50ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestDatabase db;
    seedBook(db, 9.9, 0);
    FakeTime t;
    TimedMarketplace market(t);
    bool left = false;
    Clock clock{[&] { return t.now; },
                [&](std::chrono::steady_clock::duration d, std::stop_token) {
                  t.sleeps.push_back(d);
                  t.now += d;
                  left = true;  // the client leaves while its preview waits for the spacing
                }};
    repository::TokenRepository tokens(db.db());
    repository::GoodsRepository goods(db.db());
    repository::ConfigRepository settings(db.db());
    repository::AttemptRepository attempts(db.db());
    GoodsService svc(3, "", tokens, goods, settings, market, market, clock,
                     {.repository = &attempts, .wallNow = [] { return kNoon; }});
    testing::LogCapture log;
    svc.syncGoodsPricing();  // searches for 1234 ms: a search after it waits 3 s - 1234 ms
    left = c.leftBefore;
    const auto records = db.scalar("SELECT COUNT(*) FROM pricing_attempt");
    auto preview = svc.previewPricing(seededBook(9.9), [&] { return left; });
    EXPECT_EQ(kindOf(preview), GoodsService::Preview::Kind::clientGone);
    EXPECT_EQ(market.searches.size(), 1u);  // the cycle's
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM pricing_attempt"), records);
    EXPECT_EQ(log.messages().back(), "预览已取消, 客户端已断开: isbn=978");
    svc.syncGoodsPricing();
    EXPECT_EQ(market.searches.size(), 2u);
    EXPECT_EQ(t.sleeps, c.sleeps);
  }
}

// A preview waiting behind a cycle's search leaves the line as soon as its client has gone, before
// the search in flight is answered; the cycle goes on unharmed.
TEST(Preview, AWaitingPreviewWhoseClientLeftLeavesWithoutWaitingForTheTurn) {
  testing::TestDatabase db;
  seedBook(db, 9.9, 0);
  GatedMarketplace market;
  market.found = listing("25.80", "6.00");
  Engine e(db.db(), 0, "", market);
  testing::LogCapture log;
  std::jthread cycle([&] { e.svc.syncGoodsPricing(); });
  ASSERT_TRUE(market.gates[0].arrived(1));
  std::atomic<bool> left{false};
  std::atomic<bool> ended{false};
  std::jthread preview([&] {
    EXPECT_EQ(kindOf(e.svc.previewPricing(previewOf("p1"), [&] { return left.load(); })),
              GoodsService::Preview::Kind::clientGone);
    ended = true;
  });
  ASSERT_TRUE(within(10s, [&] { return e.svc.searchTurnWaiting().preview; }));
  left = true;
  EXPECT_TRUE(within(10s, [&] { return ended.load(); }));
  EXPECT_FALSE(e.svc.searchTurnWaiting().preview);
  market.openAll();
  cycle.join();
  preview.join();
  EXPECT_EQ(market.isbns(), std::vector<std::string>{"978"});
  EXPECT_EQ(testing::firstRow(db.path(), "SELECT final_price FROM goods_pricing"), "25.8");
}

}  // namespace
}  // namespace pricing::service
