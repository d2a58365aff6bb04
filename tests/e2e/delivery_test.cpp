// Callback delivery with retries and repricing, in the real program against the simulator and a
// shop that is switched off and on.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/marketplace.hpp"
#include "support/process.hpp"
#include "support/service.hpp"
#include "support/sqlite_peek.hpp"
#include "support/temp_dir.hpp"

namespace pricing::testing {
namespace {

std::string listingAt(const char* price) {
  return std::string(R"({"tokens": ["tok1"], "books": {"111": {"listings": [{"title": "红楼梦", "isbn": "111", "price": )") +
         price + R"(, "postage": {"shippingList": []}}]}}})";
}

// A shop on a port of its own that can be started after the service: its callbacks go to a file.
class LateShop {
 public:
  LateShop() : port_(freePort()) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cb"; }
  void open() {
    process_ = std::make_unique<Process>(
        buildDir() + "/tools/callback-sink/callback-sink",
        std::vector<std::string>{"--port", std::to_string(port_), "--out", (dir_.path() / "callbacks.jsonl").string()},
        dir_.path());
    ASSERT_TRUE(waitForPort(port_, std::chrono::seconds(10))) << process_->stderrText();
  }
  // The sale prices received, in order.
  std::vector<int64_t> salePrices() const {
    std::vector<int64_t> out;
    std::string text = readFile(dir_.path() / "callbacks.jsonl");
    size_t at = 0;
    while ((at = text.find("sale_price", at)) != std::string::npos) {
      at = text.find_first_of("0123456789", at);
      out.push_back(std::stoll(text.substr(at)));
    }
    return out;
  }

 private:
  TempDir dir_;
  unsigned short port_;
  std::unique_ptr<Process> process_;
};

// The config lines that point the service at the simulator, and its callbacks at `url`.
std::string serviceYaml(const FakeMarketplace& market, const std::string& url) {
  std::string yaml = market.serviceYaml();
  yaml.erase(0, yaml.find('\n') + 1);  // the simulator's own sink is not used here
  return yaml + "callback_url: \"" + url + "\"\n";
}

nlohmann::json lastRecord(const RunningService& svc) {
  auto detail = nlohmann::json::parse(svc.get("/api/goods/detail?id=1").body);
  return detail["data"]["records"][0];
}

void registerBook(RunningService& svc) {
  ASSERT_EQ(httpRequest(svc.port(), "POST", "/api/token/add", {}, R"([{"username":"s","token":"tok1"}])").status, 200);
  ASSERT_EQ(svc.post("/api/goods/query", "isbn=111&out_id=A1&user_id=u&min_shipping_fee=0&min_price=1").status, 200);
}

// The shop is down when the price goes out: the try fails, the price waits in the outbox, and the
// retry 30 s later reaches the shop once it is back.
TEST(Delivery, APriceReachesTheShopOnceItIsBack) {
  FakeMarketplace market(listingAt("25.8"));
  LateShop shop;
  RunningService svc("timer_interval: 1\napi_rate_limit: 0\ncallback_retry: 3\n" + serviceYaml(market, shop.url()));
  registerBook(svc);
  ASSERT_TRUE(eventually([&] { return svc.process().stderrText().find("回调将重试(第1次失败, 30秒后)") !=
                                      std::string::npos; }))
      << svc.process().stderrText();
  EXPECT_EQ(lastRecord(svc)["callback"], "pending");
  shop.open();
  ASSERT_TRUE(eventually([&] { return !shop.salePrices().empty(); }, std::chrono::seconds(45)))
      << svc.process().stderrText();
  EXPECT_EQ(shop.salePrices(), std::vector<int64_t>{2580});
  ASSERT_TRUE(eventually([&] { return lastRecord(svc)["callback"] == "sent"; })) << lastRecord(svc);
  EXPECT_EQ(lastRecord(svc)["callbackStatus"], 200);
  EXPECT_NE(svc.process().stderrText().find("回调重试成功(第2次)"), std::string::npos);
}

// A newer price replaces the pending one; after kill -9 the next start delivers the newest price,
// once.
TEST(Delivery, KilledWithAPendingPriceTheNextStartDeliversTheNewestOnce) {
  FakeMarketplace market(listingAt("25.8"));
  LateShop shop;
  RunningService svc("timer_interval: 1\napi_rate_limit: 0\ncallback_retry: 3\n" + serviceYaml(market, shop.url()));
  registerBook(svc);
  ASSERT_TRUE(eventually([&] { return lastRecord(svc)["callback"] == "pending"; })) << svc.process().stderrText();
  market.reload(listingAt("19.9"));
  ASSERT_EQ(httpRequest(svc.port(), "POST", "/api/goods/requeue", {{"Content-Type", "application/json"}},
                        R"({"id":1})").status,
            200);
  // The record is written first, then the price is queued and tried once.
  ASSERT_TRUE(eventually([&] {
    return firstRow(svc.dbPath(), "SELECT sale_price, tries > 0 FROM callback_outbox") == "1990|1";
  })) << svc.process().stderrText();
  EXPECT_EQ(lastRecord(svc)["finalPrice"], 19.9);
  EXPECT_EQ(firstRow(svc.dbPath(), "SELECT callback FROM pricing_attempt WHERE id = 1"), "replaced");

  shop.open();
  svc.restart();  // the first is killed with SIGKILL
  ASSERT_TRUE(eventually([&] { return !shop.salePrices().empty(); })) << svc.process().stderrText();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // no second delivery follows
  EXPECT_EQ(shop.salePrices(), std::vector<int64_t>{1990});
  EXPECT_EQ(firstNumber(svc.dbPath(), "SELECT COUNT(*) FROM callback_outbox"), 0);
}

// Repricing every 3.6 s: the same price found again is not posted; a moved one is.
TEST(Delivery, RepricingPostsOnlyAPriceThatMoved) {
  FakeMarketplace market(listingAt("25.8"));
  LateShop shop;
  shop.open();
  RunningService svc("timer_interval: 1\napi_rate_limit: 0\nreprice_after_hours: 0.001\n" +
                     serviceYaml(market, shop.url()));
  registerBook(svc);
  ASSERT_TRUE(eventually([&] { return lastRecord(svc)["callback"] == "unchanged"; })) << svc.process().stderrText();
  EXPECT_EQ(shop.salePrices(), std::vector<int64_t>{2580});
  market.reload(listingAt("30"));
  ASSERT_TRUE(eventually([&] { return shop.salePrices().size() == 2; })) << svc.process().stderrText();
  EXPECT_EQ(shop.salePrices(), (std::vector<int64_t>{2580, 3000}));
  // The record is written once the shop has answered.
  EXPECT_TRUE(eventually([&] { return lastRecord(svc)["callback"] == "sent"; })) << lastRecord(svc);
}

// A priced book whose next search the marketplace refuses (the token has expired) keeps its price,
// though a new price is set: the shop gets nothing more, one failure is counted, and the record
// keeps the marketplace's words. Both when its price grew old and when the seller asked for it.
TEST(Delivery, APricedBookWhoseSearchIsRefusedKeepsItsPrice) {
  for (bool reprice : {true, false}) {
    SCOPED_TRACE(reprice ? "repricing" : "reprice now");
    FakeMarketplace market(listingAt("25.8"));
    LateShop shop;
    shop.open();
    RunningService svc(std::string("timer_interval: 1\napi_rate_limit: 0\n") +
                       (reprice ? "reprice_after_hours: 0.001\n" : "") + serviceYaml(market, shop.url()));
    registerBook(svc);
    ASSERT_TRUE(eventually([&] { return shop.salePrices().size() == 1; })) << svc.process().stderrText();
    ASSERT_EQ(svc.post("/api/config/price/set", "new_price=9.9").status, 200);
    market.reload(R"({"tokens": ["another"], "books": {}})");
    if (!reprice) {
      auto r = httpRequest(svc.port(), "POST", "/api/goods/requeue", {{"Content-Type", "application/json"}},
                           R"({"id":1})");
      EXPECT_EQ(r.body, "{\"code\":200,\"message\":\"success\",\"data\":{\"id\":1,\"finalPrice\":25.8,"
                        "\"keepsPrice\":true}}\n");
    }
    ASSERT_TRUE(eventually([&] { return lastRecord(svc)["outcome"] == "refused"; })) << svc.process().stderrText();
    const auto record = lastRecord(svc);
    EXPECT_EQ(record["searchFailure"], "refused");
    EXPECT_EQ(record["refusal"], nlohmann::json::parse(R"({"status":0,"errType":"NOT_LOGIN","message":"请先登录"})"));
    EXPECT_EQ(record["keptPrice"], 25.8);
    EXPECT_EQ(record["callback"], nullptr);
    EXPECT_EQ(firstRow(svc.dbPath(), "SELECT final_price, fail_count FROM goods_pricing"), "25.8|1");
    EXPECT_EQ(shop.salePrices(), std::vector<int64_t>{2580});
    auto health = nlohmann::json::parse(svc.get("/api/token/health").body);
    EXPECT_EQ(health["data"]["tokens"][0]["refusals24h"], 1) << health;
    EXPECT_EQ(health["data"]["tokens"][0]["failures24h"], 0) << health;
  }
}

}  // namespace
}  // namespace pricing::testing
