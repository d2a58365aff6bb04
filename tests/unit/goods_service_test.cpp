#include "service/goods_service.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "net/logger.hpp"
#include "support/await.hpp"
#include "support/log_capture.hpp"
#include "support/test_db.hpp"

namespace pricing::service {
namespace {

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

TEST(SearchAnswer, FailureTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {answer("", 3), "查询失败，没有数据！"},
      {answer(kThree, 0), "查询失败，没有数据！"},
      {"{\"status\":0,\"errType\":\"NOT_LOGIN\",\"message\":\"请先登录\"}", "错误信息: 请先登录，状态码: NOT_LOGIN"},
      {"<html>login</html>", "解析JSON失败: "},
      {"{\"status\":\"1\"}", "解析JSON失败: "},
      {"{\"status\":1.0}", "解析JSON失败: "},
      {"{\"status\":1,\"systemTime\":\"x\"}", "解析JSON失败: "},
      {"{\"status\":1} {}", "解析JSON失败: "},
      {answer("{\"price\":\"8\"}", 1), "解析JSON失败: "},
      {answer("{\"postage\":{\"shippingList\":[{\"shippingFee\":\"1\"}]}}", 1), "解析JSON失败: "},
  };
  for (const auto& [body, prefix] : cases) {
    auto r = decodeSearchAnswer(body, 1);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().message().rfind(prefix, 0), 0u) << body << " -> " << r.error().message();
  }
}

// The engine with its three stores on a test database.
struct Engine {
  explicit Engine(database::Database& db, int64_t rateLimit = 0, std::string callbackURL = "",
                  MarketplaceHosts hosts = {}, Clock clock = {})
      : tokens(db), goods(db), settings(db),
        svc(rateLimit, std::move(callbackURL), tokens, goods, settings, std::move(hosts), std::move(clock)) {}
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
  Engine e(db.db(), 3, "", {}, t.clock());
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
  Engine offEngine(db.db(), 0, "", {}, off.clock());
  auto* none = &offEngine.svc;
  none->rateLimitWait();
  none->rateLimitWait();
  EXPECT_TRUE(off.sleeps.empty());
}

TEST(Search, NoEnabledTokenSendsNothingAndKeepsThePosition) {
  testing::TestDatabase db;
  Engine e(db.db(), 0, "", {.searchHost = "127.0.0.1:1", .itemHost = "x"});
  auto* svc = &e.svc;
  auto* tokens = &e.tokens;
  auto r = svc->outGetAllGoods("1", "", "", "", "", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "没有可用的token");
  ASSERT_TRUE(tokens->Insert("u", "t", false));
  EXPECT_EQ(svc->outGetAllGoods("1", "", "", "", "", 1).error().message(), "没有可用的token");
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
    const char* newPrice;  // as SQL: 1e999 reads back as infinity
    const char* logged;    // the cycle's line, or "" when the price is stored
  };
  const Case cases[] = {
      {"-5", "定时任务[1]计算价格无效(final_price=-5.00, fail_count=3)\n"},
      {"0.004", "定时任务[1]计算价格无效(final_price=0.00, fail_count=3)\n"},  // 0 hundredths
      {"1e999", "定时任务[1]计算价格无效(final_price=+Inf, fail_count=3)\n"},
      {"-1e999", "定时任务[1]计算价格无效(final_price=-Inf, fail_count=3)\n"},
      {"1e17", "定时任务[1]计算价格无效(final_price=100000000000000000.00, fail_count=3)\n"},  // beyond int64
      {"0.005", ""},  // one hundredth
      {"9.5", ""},
  };
  for (const auto& c : cases) {
    testing::TestDatabase db;
    db.sql("INSERT INTO lorvo_config (id, new_price, placeholder_down_price, min_shipping_fee, min_price, query_index) "
           "VALUES (1, " + std::string(c.newPrice) + ", 0, 0, 0, 0)");
    db.sql("INSERT INTO goods_pricing (isbn, book_name, author, publishing, out_id, quality, query_index, user_id, "
           "fail_count, placeholder_down_price, min_shipping_fee, min_price) "
           "VALUES ('1', '', '', '', 'o', '', 1, 'u', 2, 0, 5, 0)");
    // Nothing listens on port 1: a callback that is made shows up as a failed one in the log.
    Engine e(db.db(), 0, "http://127.0.0.1:1/cb", {.searchHost = "127.0.0.1:1", .itemHost = "x"});
    auto* svc = &e.svc;
    CapturedLog log;
    svc->syncGoodsPricing();
    if (*c.logged) {
      EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.newPrice << "\n" << log.text();
      EXPECT_EQ(log.text().find("回调"), std::string::npos) << c.newPrice << "\n" << log.text();
      EXPECT_EQ(db.scalar("SELECT fail_count FROM goods_pricing"), 3) << c.newPrice;
      EXPECT_EQ(db.scalar("SELECT COALESCE(price, shipping_fee, final_price) IS NULL FROM goods_pricing"), 1)
          << c.newPrice;
    } else {
      EXPECT_NE(log.text().find("定时任务[1]更新成功: price=0.00, shipping_fee=0.00\n"), std::string::npos)
          << c.newPrice << "\n" << log.text();
      EXPECT_NE(log.text().find("回调失败: "), std::string::npos) << c.newPrice << "\n" << log.text();
      EXPECT_EQ(db.scalar("SELECT fail_count FROM goods_pricing"), 2) << c.newPrice;
      EXPECT_EQ(db.scalar("SELECT final_price = " + std::string(c.newPrice) + " FROM goods_pricing"), 1) << c.newPrice;
    }
  }
}

TEST(Registration, ZeroIsbnStoresNothingAndStoreFailuresAreCarried) {
  testing::TestDatabase db;
  testing::LogCapture log;
  Engine e(db.db());
  auto* svc = &e.svc;
  model::QueryRequest q;
  q.ISBN = "0";
  auto query = [&] {
    return testing::awaitResult<model::QueryResponse>([&](auto done) { svc->QueryGoods(q, done); });
  };
  auto r = query();
  EXPECT_EQ(r.Code, 200);
  EXPECT_EQ(r.ID, 0);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM goods_pricing"), 0);
  q.ISBN = " 0";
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
    Engine e(db.db());
    auto* svc = &e.svc;
    model::QueryRequest q;
    q.ISBN = "1";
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

}  // namespace
}  // namespace pricing::service

namespace pricing::service {
namespace {

TEST(Ticker, FirstTickAfterOnePeriodNoBurstsAfterASlowCycle) {
  FakeTime t;
  auto start = t.now;
  std::vector<int64_t> began;  // seconds after start
  // Cycle lengths in seconds: the third cycle takes 3.5 periods.
  const int lengths[] = {0, 0, 35, 0, 0, 0};
  size_t n = 0;
  runTicker(
      t.clock(), start, std::chrono::seconds(10),
      [&] {
        began.push_back(std::chrono::duration_cast<std::chrono::seconds>(t.now - start).count());
        t.now += std::chrono::seconds(lengths[n++]);
      },
      [&] { return n < std::size(lengths); });
  // 10, 20, 30 (ends at 65: the tick at 40 stays pending, 50 and 60 are dropped), 65 at once, then 70, 80.
  EXPECT_EQ(began, (std::vector<int64_t>{10, 20, 30, 65, 70, 80}));
}

}  // namespace
}  // namespace pricing::service
