// Callback delivery with retries and repricing, and the guard rails that hold a price back for the
// seller, in the real program against the simulator and a shop that is switched off and on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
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

// A shop that reads every callback but, while it hangs, answers none: their connections stay open
// until it recovers, and are then answered 200. Once recovered it answers at once.
class HangingShop {
 public:
  HangingShop() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(listener_, 64), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~HangingShop() {
    thread_.request_stop();
    thread_.join();
    recover();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cb"; }
  void hang() {
    std::lock_guard lock(mu_);
    hanging_ = true;
  }
  void recover() {
    std::lock_guard lock(mu_);
    hanging_ = false;
    for (int fd : held_) answer(fd);
    held_.clear();
  }
  // The callback bodies received, in order.
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  static void answer(int fd) {
    static const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    (void)::send(fd, kOk.data(), kOk.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
  // The body of one request (as Content-Length says), read within a few seconds.
  static std::string readBody(int fd) {
    std::string in;
    char buf[4096];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      auto head = in.find("\r\n\r\n");
      if (head != std::string::npos) {
        auto at = in.find("Content-Length: ");
        size_t length = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
        if (in.size() >= head + 4 + length) return in.substr(head + 4, length);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return in;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return in;
      in.append(buf, static_cast<size_t>(n));
    }
  }
  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      std::string body = readBody(fd);
      std::lock_guard lock(mu_);
      bodies_.push_back(body);
      if (hanging_) {
        held_.push_back(fd);
      } else {
        answer(fd);
      }
    }
  }

  int listener_ = -1;
  unsigned short port_ = 0;
  std::mutex mu_;
  bool hanging_ = false;
  std::vector<int> held_;
  std::vector<std::string> bodies_;
  std::jthread thread_;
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

// 30 resends of one book from clients that give up after 3 s, while the shop hangs: one
// reaches the shop, the others are refused at once, and once the shop is back it has the price
// from the resends once.
TEST(Delivery, ResendsWhileTheShopHangsReachItOnce) {
  FakeMarketplace market(listingAt("25.8"));
  HangingShop shop;
  RunningService svc("timer_interval: 1\napi_rate_limit: 0\n" + serviceYaml(market, shop.url()));
  registerBook(svc);
  ASSERT_TRUE(eventually([&] { return shop.bodies().size() == 1; })) << svc.process().stderrText();
  shop.hang();
  std::vector<std::future<RawResponse>> resends;
  for (int i = 0; i < 30; ++i) {
    resends.push_back(std::async(std::launch::async, [&] {
      return httpRequest(svc.port(), "POST", "/api/goods/callback/resend", {{"Content-Type", "application/json"}},
                         R"({"id":1})", std::chrono::seconds(3));
    }));
  }
  int refused = 0;
  for (auto& r : resends) {
    RawResponse answer = r.get();
    if (answer.body == "{\"code\":409,\"message\":\"goods 1: a resend of its price is already being sent\"}\n")
      ++refused;
  }
  EXPECT_EQ(refused, 29);
  shop.recover();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // no other resend follows
  const auto bodies = shop.bodies();
  ASSERT_EQ(bodies.size(), 2u) << svc.process().stderrText();
  EXPECT_EQ(bodies[1], "cost=0&product_id=A1&sale_price=2580&user_id=u");
  // The book is free for the next resend.
  auto again = httpRequest(svc.port(), "POST", "/api/goods/callback/resend", {{"Content-Type", "application/json"}},
                           R"({"id":1})");
  EXPECT_NE(again.body.find(R"("code":200)"), std::string::npos) << again.body;
  EXPECT_EQ(shop.bodies().size(), 3u);
}

// The guard rails. A priced book whose market fell by half, with max_drop_percent 30, is held: the
// shop gets nothing, the row keeps its price, the book is not searched again while it waits, and
// the stats, the list and the record say so. Approving sends exactly the proposed price, once;
// rejecting keeps the old one.
TEST(Delivery, APriceThatFellTooFarWaitsForTheSeller) {
  for (bool approve : {true, false}) {
    SCOPED_TRACE(approve ? "approve" : "reject");
    FakeMarketplace market(listingAt("25.8"));
    LateShop shop;
    shop.open();
    RunningService svc("timer_interval: 1\napi_rate_limit: 0\nmax_drop_percent: 30\n" +
                       serviceYaml(market, shop.url()));
    registerBook(svc);
    ASSERT_TRUE(eventually([&] { return shop.salePrices().size() == 1; })) << svc.process().stderrText();
    market.reload(listingAt("12.9"));
    ASSERT_EQ(httpRequest(svc.port(), "POST", "/api/goods/requeue", {{"Content-Type", "application/json"}},
                          R"({"id":1})").status,
              200);
    ASSERT_TRUE(eventually([&] { return lastRecord(svc)["outcome"] == "held"; })) << svc.process().stderrText();
    EXPECT_EQ(lastRecord(svc)["holdReason"], "降幅50%超过30%");
    EXPECT_NE(svc.process().stderrText().find("价格待审核(降幅50%超过30%): final_price=12.90, 原价=25.80"),
              std::string::npos)
        << svc.process().stderrText();
    // Three more ticks: the held book is not searched again, and nothing reaches the shop.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_EQ(firstNumber(svc.dbPath(), "SELECT COUNT(*) FROM pricing_attempt"), 2);
    EXPECT_EQ(shop.salePrices(), std::vector<int64_t>{2580});
    EXPECT_EQ(firstRow(svc.dbPath(), "SELECT final_price, fail_count FROM goods_pricing"), "25.8|0");
    auto stats = nlohmann::json::parse(svc.get("/api/stats").body);
    EXPECT_EQ(stats["data"]["counts"]["held"], 1) << stats;
    auto list = nlohmann::json::parse(svc.get("/api/goods/list?status=held").body);
    ASSERT_EQ(list["data"]["items"].size(), 1u) << list;
    EXPECT_EQ(list["data"]["items"][0]["status"], "held");
    // The export's filter takes the same status: its header and the one held book.
    const std::string csv = svc.get("/api/goods/export.csv?status=held").body;
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 2) << csv;
    EXPECT_TRUE(csv.ends_with(",held\r\n")) << csv;
    auto review = nlohmann::json::parse(svc.get("/api/goods/review").body);
    ASSERT_EQ(review["data"]["items"].size(), 1u) << review;
    EXPECT_EQ(review["data"]["items"][0]["storedPrice"], 25.8);
    EXPECT_EQ(review["data"]["items"][0]["proposedPrice"], 12.9);
    EXPECT_EQ(review["data"]["items"][0]["guard"], "max_drop");

    auto answer = httpRequest(svc.port(), "POST", approve ? "/api/goods/review/approve" : "/api/goods/review/reject",
                              {{"Content-Type", "application/json"}}, R"({"ids":[1,7]})");
    EXPECT_EQ(answer.body, "{\"code\":200,\"message\":\"success\",\"data\":{\"results\":[{\"id\":1,\"result\":"
                           "\"applied\"},{\"id\":7,\"result\":\"notFound\"}]}}\n");
    if (approve) {
      ASSERT_TRUE(eventually([&] { return shop.salePrices().size() == 2; })) << svc.process().stderrText();
      EXPECT_EQ(firstRow(svc.dbPath(), "SELECT final_price, fail_count FROM goods_pricing"), "12.9|0");
    } else {
      EXPECT_EQ(firstRow(svc.dbPath(), "SELECT final_price, fail_count FROM goods_pricing"), "25.8|1");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // no second delivery follows
    EXPECT_EQ(shop.salePrices(), approve ? (std::vector<int64_t>{2580, 1290}) : std::vector<int64_t>{2580});
    EXPECT_EQ(firstRow(svc.dbPath(), "SELECT review FROM pricing_attempt WHERE id = 2"),
              approve ? "approved" : "rejected");
    EXPECT_EQ(nlohmann::json::parse(svc.get("/api/stats").body)["data"]["counts"]["held"], 0);
    // The same answer again finds nothing to answer.
    auto again = httpRequest(svc.port(), "POST", "/api/goods/review/approve", {{"Content-Type", "application/json"}},
                             R"({"ids":[1]})");
    EXPECT_NE(again.body.find(R"("result":"notFound")"), std::string::npos) << again.body;
  }
}

// Without max_drop_percent the same fall by half is priced and posted as before the guard rails.
TEST(Delivery, APriceThatFellByHalfReachesTheShopWithoutTheGuard) {
  FakeMarketplace market(listingAt("25.8"));
  LateShop shop;
  shop.open();
  RunningService svc("timer_interval: 1\napi_rate_limit: 0\n" + serviceYaml(market, shop.url()));
  registerBook(svc);
  ASSERT_TRUE(eventually([&] { return shop.salePrices().size() == 1; })) << svc.process().stderrText();
  market.reload(listingAt("12.9"));
  ASSERT_EQ(httpRequest(svc.port(), "POST", "/api/goods/requeue", {{"Content-Type", "application/json"}},
                        R"({"id":1})").status,
            200);
  ASSERT_TRUE(eventually([&] { return shop.salePrices().size() == 2; })) << svc.process().stderrText();
  EXPECT_EQ(shop.salePrices(), (std::vector<int64_t>{2580, 1290}));
  EXPECT_EQ(lastRecord(svc)["outcome"], "priced");
  EXPECT_EQ(svc.process().stderrText().find("价格待审核"), std::string::npos);
  EXPECT_EQ(firstRow(svc.dbPath(), "SELECT final_price, fail_count FROM goods_pricing"), "12.9|0");
}

// A first pricing that follows one listing far below the rest is held too; without any guard key
// the same market is priced as ever, and the review's routes and table do not exist.
TEST(Delivery, AFirstPriceBelowTheMarketIsHeldOnlyWithTheOutlierGuard) {
  const std::string market4 =
      R"({"tokens": ["tok1"], "books": {"111": {"listings": [)"
      R"({"title": "红楼梦", "isbn": "111", "price": 40, "postage": {"shippingList": []}},)"
      R"({"title": "红楼梦", "isbn": "111", "price": 42, "postage": {"shippingList": []}},)"
      R"({"title": "红楼梦", "isbn": "111", "price": 45, "postage": {"shippingList": []}},)"
      R"({"title": "红楼梦", "isbn": "111", "price": 10, "postage": {"shippingList": []}}]}}})";
  for (bool guarded : {true, false}) {
    SCOPED_TRACE(guarded ? "outlier_percent: 50" : "no guard");
    FakeMarketplace market(market4);
    LateShop shop;
    shop.open();
    RunningService svc(std::string("timer_interval: 1\napi_rate_limit: 0\n") +
                       (guarded ? "outlier_percent: 50\n" : "") + serviceYaml(market, shop.url()));
    registerBook(svc);
    if (guarded) {
      ASSERT_TRUE(eventually([&] { return lastRecord(svc)["outcome"] == "held"; })) << svc.process().stderrText();
      EXPECT_EQ(lastRecord(svc)["holdReason"], "低于中位数75.6%");
      EXPECT_EQ(firstRow(svc.dbPath(), "SELECT final_price IS NULL FROM goods_pricing"), "1");
      EXPECT_NE(svc.process().stderrText().find("原价=无"), std::string::npos);
      EXPECT_TRUE(shop.salePrices().empty());
      // The held book waits for the seller, not for a cycle.
      auto stats = nlohmann::json::parse(svc.get("/api/stats").body);
      EXPECT_EQ(stats["data"]["counts"]["held"], 1) << stats;
      EXPECT_EQ(stats["data"]["etaSeconds"], 0) << stats;
    } else {
      ASSERT_TRUE(eventually([&] { return shop.salePrices().size() == 1; })) << svc.process().stderrText();
      // The record is saved once the shop has answered.
      ASSERT_TRUE(eventually([&] { return lastRecord(svc)["outcome"] == "priced"; })) << lastRecord(svc);
      EXPECT_FALSE(lastRecord(svc).contains("holdReason"));
      EXPECT_EQ(svc.get("/api/goods/review").status, 404);
      EXPECT_EQ(firstNumber(svc.dbPath(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'price_review'"), 0);
      EXPECT_FALSE(nlohmann::json::parse(svc.get("/api/stats").body)["data"]["counts"].contains("held"));
    }
  }
}

// A shop that was down while three prices went out is on the attention list; once it is back, one
// request sends the three again, and the item is gone.
TEST(Delivery, PricesTheShopMissedAreSentAgainInOneGo) {
  FakeMarketplace market(listingAt("25.8"));
  LateShop shop;
  RunningService svc("timer_interval: 1\napi_rate_limit: 0\n" + serviceYaml(market, shop.url()));
  registerBook(svc);
  for (const char* out : {"A2", "A3"})
    ASSERT_EQ(svc.post("/api/goods/query", std::string("isbn=111&out_id=") + out + "&user_id=u&min_price=1").status, 200);
  auto kinds = [&] {
    const auto answer = nlohmann::json::parse(svc.get("/api/attention").body);
    std::vector<std::string> out;
    for (const auto& it : answer["data"]["items"]) out.push_back(it["kind"]);
    return out;
  };
  ASSERT_TRUE(eventually([&] { return kinds() == std::vector<std::string>{"shop_failing"}; }))
      << svc.get("/api/attention").body << svc.process().stderrText();
  shop.open();
  auto r = httpRequest(svc.port(), "POST", "/api/goods/callback/resend-failed", {{"Content-Type", "application/json"}},
                       "{}");
  EXPECT_EQ(r.body, "{\"code\":200,\"message\":\"success\",\"data\":{\"matched\":3,\"delivered\":3,\"failed\":0,"
                    "\"skipped\":0}}\n");
  EXPECT_EQ(shop.salePrices(), (std::vector<int64_t>{2580, 2580, 2580}));
  EXPECT_TRUE(kinds().empty()) << svc.get("/api/attention").body;
}

}  // namespace
}  // namespace pricing::testing
