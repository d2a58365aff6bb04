// A book's whole road through the real program: registration, the timer, the marketplace search
// (the simulator over TLS), the stored price and the callback.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "support/marketplace.hpp"
#include "support/service.hpp"
#include "support/sqlite_peek.hpp"

namespace pricing::testing {
namespace {



// Simulator stock keyed by the ISBN searched for. Book 111 carries two listings so that the choice
// between them shows in the price, and 500 makes the search itself answer HTTP 500. The account
// modes each steer a login into a different failure, and a token absent from "tokens" is refused
// as not logged in.
const char* kListings = R"({
  "tokens": ["tok1", "tok2", "tok3"],
  "accounts": [
    {"loginName": "alice", "loginPass": "p w#", "token": "tok-alice", "userId": 42, "nickname": "N<1>", "mobile": "M"},
    {"loginName": "nocookie", "loginPass": "pw", "token": "x", "mode": "noCookie"},
    {"loginName": "langfirst", "loginPass": "pw", "token": "y", "mode": "otherCookieFirst"},
    {"loginName": "captcha", "loginPass": "pw", "token": "z", "mode": "errInfo"},
    {"loginName": "down", "loginPass": "pw", "token": "w", "mode": "http503"}
  ],
  "books": {
    "111": {"listings": [
      {"title": "红楼梦", "isbn": "111", "price": 25.8, "postage": {"shippingList": [{"shippingFee": 6}]}},
      {"title": "B", "isbn": "111", "price": 8, "postage": {"shippingList": []}}]},
    "222": {"listings": [{"title": "C", "price": 3, "postage": {"shippingList": [{"shippingFee": 4}]}}]},
    "333": {"listings": [{"title": "D", "price": 1, "postage": {"shippingList": []}}]},
    "444": {"listings": [{"title": "E", "price": 2, "postage": {"shippingList": []}}]},
    "500": {"status": 500}
  }
})";

// Each test gets its own simulator and service, so ids start again at 1 and the SQL and log lines
// below can name them outright. svc is null until start() runs, so a test calls start() before it
// posts anything or reads db().
class Pricing : public ::testing::Test {
 protected:
  // One-second ticks with no rate limit let several pricing cycles fit into the default wait of
  // eventually(). The simulator's YAML has to be part of the start-up configuration, which is why
  // the service is built here and not with the fixture.
  void start(const std::string& extra = "") {
    svc = std::make_unique<RunningService>("timer_interval: 1\napi_rate_limit: 0\n" + market.serviceYaml() + extra);
  }
  std::string db() const { return svc->dbPath(); }
  // Declared before svc on purpose: members are destroyed in reverse order, so the service stops
  // while its marketplace and callback sink still exist.
  FakeMarketplace market{kListings};
  std::unique_ptr<RunningService> svc;
};

// Query index 1 takes the first listing: 25.8 + 6 postage - 1 undercut - 5 minimum shipping =
// 25.8, above the floor of 9.9. The second listing would give 8 - 1 - 5 = 2 and end at the floor,
// so a wrong choice cannot pass. The shop receives cents: 2580, and 500 for the shipping.
TEST_F(Pricing, RegisteredBookIsPricedStoredAndCalledBack) {
  start();
  httpRequest(svc->port(), "POST", "/api/token/add", {}, R"([{"username":"s","token":"tok1"}])");
  // The plus signs are form-encoded spaces. The out_id is therefore "A 1" in the service's log and
  // "A+1" again in the callback body, which checks decoding and encoding in one go.
  auto reg = svc->post("/api/goods/query",
                       "isbn=111&book_name=红+楼&out_id=A+1&user_id=u7&query_index=1&placeholder_down_price=1"
                       "&min_shipping_fee=5&min_price=9.9");
  ASSERT_EQ(reg.body, "{\"code\":200,\"message\":\"success\",\"id\":1}\n");
  ASSERT_TRUE(eventually([&] { return !market.callbacks().empty(); })) << svc->process().stderrText();
  // Read without waiting once the callback has arrived, so the test also requires the price to be
  // stored before the shop is told.
  EXPECT_EQ(firstRow(db(), "SELECT price, shipping_fee, final_price, fail_count FROM goods_pricing WHERE id = 1"),
            "25.8|6.0|25.8|0");
  std::string log = svc->process().stderrText();
  EXPECT_NE(log.find("定时任务[1]更新成功: price=25.80, shipping_fee=6.00\n"), std::string::npos) << log;
  // Polled, unlike the update line above: the sink can have recorded the request before the
  // service has read its answer and logged the success.
  EXPECT_TRUE(eventually([&] { return svc->process().stderrText().find("回调成功: product_id=A 1, user_id=u7, "
                                                                        "sale_price=2580, cost=500\n") != std::string::npos; }));
  std::string cb = market.callbacks();
  EXPECT_NE(cb.find("\"body\":\"cost=500&product_id=A+1&sale_price=2580&user_id=u7\""), std::string::npos) << cb;
  EXPECT_NE(cb.find("application/x-www-form-urlencoded"), std::string::npos) << cb;

  std::string seen = market.simRequests();
  // Two keyword parameters are expected, the ISBN and then the book name in percent-encoded UTF-8.
  // The simulator's record has the parameters in name order, while the address printed to stdout
  // further down starts with dataType.
  EXPECT_NE(seen.find("/pc-gw/search-web/client/pc/product/keyword/list?actionPath=sortType&dataType=0&keyword=111"
                      "&keyword=%E7%BA%A2+%E6%A5%BC&page=1&quaSelect=2&sortType=7&userArea=13003000000"),
            std::string::npos)
      << seen;
  EXPECT_NE(seen.find("[\"Cookie\",\"PHPSESSID=tok1\"]"), std::string::npos) << seen;
  EXPECT_NE(seen.find("[\"Referer\",\"https://" + market.host() + "/\"]"), std::string::npos) << seen;
  EXPECT_NE(seen.find("[\"Content-Type\",\"application/json\"]"), std::string::npos) << seen;
  EXPECT_NE(svc->process().stdoutText().find("请求地址： https://" + market.host() +
                                             "/pc-gw/search-web/client/pc/product/keyword/list?dataType=0"),
            std::string::npos);
  EXPECT_NE(svc->process().stdoutText().find("响应数据: {"), std::string::npos);
}

TEST_F(Pricing, TokensRotateInIdOrderAndSurviveADisabledToken) {
  start();
  httpRequest(svc->port(), "POST", "/api/token/add", {},
              R"([{"username":"a","token":"tok1"},{"username":"b","token":"tok2"},{"username":"c","token":"tok3"}])");
  // Registered last is priced first: 444, 333, 222, 111.
  for (const char* isbn : {"111", "222", "333", "444"}) svc->post("/api/goods/query", std::string("isbn=") + isbn);
  // Progress is read from the callbacks, not from the database: a read of the file from here
  // would delay the service's price update and change the timing under test.
  auto priced = [&] {
    // Counts callbacks, one per priced book. The sink's text only grows, so the count never falls
    // back.
    std::string cb = market.callbacks();
    int n = 0;
    for (size_t p = cb.find("sale_price="); p != std::string::npos; p = cb.find("sale_price=", p + 1)) ++n;
    return n;
  };
  // Exactly 2, not at least 2: the token has to be disabled between the second and the third
  // search, and the one-second tick leaves the time for it.
  ASSERT_TRUE(eventually([&] { return priced() == 2; }));
  svc->post("/api/token/update", "id=1&username=a&token=tok1&is_enable=0");
  ASSERT_TRUE(eventually([&] { return priced() == 4; }));
  std::string seen = market.simRequests();
  std::vector<std::string> tokens;
  // "PHPSESSID=" is 10 characters long and the tokens used here have 4, so the cookies come out in
  // the order of the searches.
  for (size_t p = seen.find("PHPSESSID="); p != std::string::npos; p = seen.find("PHPSESSID=", p + 1))
    tokens.push_back(seen.substr(p + 10, 4));
  // tok1 and tok2 serve the first two books. With tok1 disabled the list is tok2, tok3 and the
  // rotation is back at its head, hence tok2 twice in a row.
  EXPECT_EQ(tokens, (std::vector<std::string>{"tok1", "tok2", "tok2", "tok3"})) << seen << svc->process().stderrText();
}

TEST_F(Pricing, FailedSearchCountsAFailureOrFallsBackToTheNewPrice) {
  start();
  // No token at all: the search fails; nothing saved yet counts as a new price of 0.
  svc->post("/api/goods/query", "isbn=111&out_id=o&user_id=u&min_shipping_fee=5");
  ASSERT_TRUE(eventually([&] { return firstRow(db(), "SELECT fail_count FROM goods_pricing") == "1"; }));
  EXPECT_NE(svc->process().stderrText().find("定时任务[1]查询Lorvo失败(fail_count=1): 没有可用的token\n"),
            std::string::npos);
  // NULL means not priced yet, so the book stays in the queue and a later cycle can pick up the
  // new price set below.
  EXPECT_EQ(firstRow(db(), "SELECT final_price FROM goods_pricing"), "NULL");

  svc->post("/api/config/price/set", "new_price=9.5");
  ASSERT_TRUE(eventually([&] { return !market.callbacks().empty(); }));
  // Price and shipping are 0 because no listing was found; only the final price comes from the
  // setting. The callback still carries the book's own minimum shipping as its cost, 5 × 100 =
  // 500.
  EXPECT_EQ(firstRow(db(), "SELECT price, shipping_fee, final_price FROM goods_pricing"), "0.0|0.0|9.5");
  EXPECT_NE(svc->process().stderrText().find("定时任务[1]更新成功: price=0.00, shipping_fee=0.00\n"), std::string::npos);
  EXPECT_NE(market.callbacks().find("cost=500&product_id=o&sale_price=950&user_id=u"), std::string::npos);
}

// Every sale_price the callback sink received.
std::vector<long long> salePrices(const std::string& callbacks) {
  // Values come in order of arrival. "sale_price=" is 11 characters long, and atoll stops at the
  // first character that is no digit, so "2580&user_id=u7" yields 2580.
  std::vector<long long> out;
  for (size_t p = callbacks.find("sale_price="); p != std::string::npos; p = callbacks.find("sale_price=", p + 1))
    out.push_back(std::atoll(callbacks.c_str() + p + 11));
  return out;
}

TEST_F(Pricing, UnusablePriceCountsAFailureAndTheQueueMovesOn) {
  start();
  // Searches the whole log since the start, so a line written earlier matches at once. To wait for
  // a new event, the text must differ from earlier lines, as the failure count makes it do.
  auto logged = [&](const std::string& line) {
    return eventually([&] { return svc->process().stderrText().find(line) != std::string::npos; },
                      std::chrono::seconds(30));
  };
  // The ordinary book fails once (no token yet), so the books registered after it are taken first
  // and stay ahead of it for as long as they keep their failure count.
  svc->post("/api/goods/query", "isbn=111&out_id=A1&user_id=u7&query_index=1&placeholder_down_price=1"
                                "&min_shipping_fee=5&min_price=9.9");
  // The failure has to be logged before the token is added; otherwise the book could be priced at
  // once and would never stand behind the unusable ones.
  ASSERT_TRUE(logged("定时任务[1]查询Lorvo失败(fail_count=1): 没有可用的token\n")) << svc->process().stderrText();
  httpRequest(svc->port(), "POST", "/api/token/add", {}, R"([{"username":"s","token":"tok1"}])");
  // Priced at 0 (3 + 4 - 2 - 5 with a floor of 0), at -4 (1 - 5 with a floor of -100), at infinity.
  svc->post("/api/goods/query", "isbn=222&out_id=Z&user_id=u7&placeholder_down_price=2&min_shipping_fee=5&min_price=0");
  svc->post("/api/goods/query", "isbn=333&out_id=N&user_id=u7&placeholder_down_price=5&min_price=-100");
  // 1e309 is beyond the range of a double, which ends near 1.8e308, so the floor becomes infinity.
  svc->post("/api/goods/query", "isbn=444&out_id=I&user_id=u7&min_price=1e309");

  ASSERT_TRUE(logged("回调成功: product_id=A1, user_id=u7, sale_price=2580, cost=500\n")) << svc->process().stderrText();
  // Taken after the ordinary book's callback: the three others were ahead of it, so their first
  // failures must already be in this snapshot.
  std::string log = svc->process().stderrText();
  for (const char* line : {"定时任务[2]计算价格无效(final_price=0.00, fail_count=1)\n",
                           "定时任务[3]计算价格无效(final_price=-4.00, fail_count=1)\n",
                           "定时任务[4]计算价格无效(final_price=+Inf, fail_count=1)\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(salePrices(market.callbacks()), (std::vector<long long>{2580})) << market.callbacks();

  // With a new price set, the same books are priced at it, as after a failed search; but never below
  // a book's floor, so the book whose floor is infinite can still not be priced.
  svc->post("/api/config/price/set", "new_price=19.99");
  ASSERT_TRUE(eventually([&] { return salePrices(market.callbacks()).size() == 3; }, std::chrono::seconds(30)))
      << market.callbacks() << svc->process().stderrText();
  for (std::string out : {"Z", "N"})
    EXPECT_EQ(firstRow(db(), "SELECT price, shipping_fee, final_price FROM goods_pricing WHERE out_id = '" + out + "'"),
              "0.0|0.0|19.99")
        << out;
  // Read after the new price has taken effect on the other two books, so the failure numbered one
  // higher belongs to a cycle that had the new price and still refused the infinite floor.
  const int64_t failures = firstNumber(db(), "SELECT fail_count FROM goods_pricing WHERE out_id = 'I'");
  ASSERT_TRUE(logged("定时任务[4]计算价格无效(final_price=+Inf, fail_count=" + std::to_string(failures + 1) + ")\n"))
      << svc->process().stderrText();
  EXPECT_EQ(salePrices(market.callbacks()), (std::vector<long long>{2580, 1999, 1999})) << market.callbacks();
  EXPECT_EQ(firstRow(db(), "SELECT final_price FROM goods_pricing WHERE out_id = 'I'"), "NULL");
}

// Guards the conversion to cents: it has to round, since cutting off the fraction would send 1614
// and 434 instead of 1615 and 435.
TEST_F(Pricing, FloorPriceReachesTheShopToTheCent) {
  start();
  httpRequest(svc->port(), "POST", "/api/token/add", {}, R"([{"username":"s","token":"tok1"}])");
  // 2 - 4.35 is below the floor; 16.15 and 4.35 × 100 both lie just below the whole number.
  svc->post("/api/goods/query", "isbn=444&out_id=F&user_id=u7&min_shipping_fee=4.35&min_price=16.15");
  ASSERT_TRUE(eventually([&] { return !market.callbacks().empty(); })) << svc->process().stderrText();
  EXPECT_NE(market.callbacks().find("\"body\":\"cost=435&product_id=F&sale_price=1615&user_id=u7\""),
            std::string::npos)
      << market.callbacks();
  EXPECT_TRUE(eventually([&] {
    return svc->process().stderrText().find("回调成功: product_id=F, user_id=u7, sale_price=1615, cost=435\n") !=
           std::string::npos;
  })) << svc->process().stderrText();
}

TEST_F(Pricing, MarketplaceRefusalsAreLoggedWithTheirTexts) {
  start();
  httpRequest(svc->port(), "POST", "/api/token/add", {}, R"([{"username":"a","token":"unknown"}])");
  svc->post("/api/goods/query", "isbn=111");
  ASSERT_TRUE(eventually([&] { return firstRow(db(), "SELECT fail_count FROM goods_pricing") == "1"; }));
  // The same row gets a token the simulator knows. The next failure must then be the HTTP error of
  // book 500, not a login refusal or a missing token.
  svc->post("/api/token/update", "id=1&username=a&token=tok1");
  svc->post("/api/goods/query", "isbn=500");
  // Filtered by ISBN because the first book is still in the table with a count of its own.
  ASSERT_TRUE(eventually([&] { return firstRow(db(), "SELECT fail_count FROM goods_pricing WHERE isbn='500'") == "1"; }));
  std::string log = svc->process().stderrText();
  EXPECT_NE(log.find("定时任务[1]查询Lorvo失败(fail_count=1): 错误信息: 请先登录，状态码: NOT_LOGIN\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("定时任务[2]查询Lorvo失败(fail_count=1): HTTP错误: 500 "), std::string::npos) << log;
}

TEST_F(Pricing, LoginTurnsAPasswordIntoAProfileAndToken) {
  start();
  auto ok = svc->post("/api/lorvo/login", "username=alice&password=p+w%23");
  EXPECT_EQ(ok.body,
            "{\"code\":200,\"data\":{\"userId\":42,\"nickname\":\"N\\u003c1\\u003e\",\"mobile\":\"M\",\"token\":"
            "\"tok-alice\"},\"message\":\"success\"}\n");
  std::string seen = market.simRequests();
  EXPECT_NE(seen.find("loginName=alice&loginPass=p+w%23&returnUrl=http%3A%2F%2F127.0.0.1%3A"), std::string::npos)
      << seen;
  // The cookie obtained by the login must be sent on a further request, the one the profile is
  // read with.
  EXPECT_NE(seen.find("[\"Cookie\",\"PHPSESSID=tok-alice\"]"), std::string::npos) << seen;

  // A wrong password and an unknown user give the same text; the other accounts fail through their
  // mode, and the last form lacks a password.
  const std::pair<std::string, std::string> failures[] = {
      {"username=alice&password=bad", "账号或密码错误！"},
      {"username=nobody&password=x", "账号或密码错误！"},
      {"username=nocookie&password=pw", "登录成功但未获取到Cookie"},
      {"username=langfirst&password=pw", "登录失败: 未找到PHPSESSID"},
      {"username=captcha&password=pw", "登录失败: 验证码错误"},
      {"username=down&password=pw", "登录失败(HTTP状态码: 503)"},
      {"username=alice", "username和password不能为空"},
  };
  for (const auto& [form, message] : failures)
    EXPECT_EQ(svc->post("/api/lorvo/login", form).body, "{\"code\":500,\"message\":\"" + message + "\"}") << form;
  // Credentials in the address do not count: with an empty form the login is refused as if none
  // were given.
  EXPECT_EQ(svc->post("/api/lorvo/login?username=alice&password=p", "").body,
            "{\"code\":500,\"message\":\"username和password不能为空\"}");
  EXPECT_EQ(svc->process().stderrText().find("p w#"), std::string::npos);
  // A login only hands the token to the caller. It is not added to the stored tokens, and an empty
  // list reads as null, not as [].
  EXPECT_EQ(svc->get("/api/token/list").body, "{\"code\":200,\"message\":\"success\",\"data\":null}\n");
}

}  // namespace
}  // namespace pricing::testing
