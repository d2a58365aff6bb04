// The seller steering the stock through the real program: edits, pauses, deletes and bulk actions
// over the list's filter, and a registration that updates the book it names.
#include <gtest/gtest.h>

#include <cmath>
#include <cctype>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/marketplace.hpp"
#include "support/service.hpp"
#include "support/sqlite_peek.hpp"

namespace pricing::testing {
namespace {

const char* kListings = R"({
  "tokens": ["tok1"],
  "books": {
    "111": {"listings": [{"title": "红楼梦", "isbn": "111", "price": 25.8, "postage": {"shippingList": [{"shippingFee": 6}]}}]},
    "222": {"listings": [{"title": "三国", "isbn": "222", "price": 30, "postage": {"shippingList": [{"shippingFee": 5}]}}]},
    "333": {"listings": [{"title": "水浒", "isbn": "333", "price": 12, "postage": {"shippingList": [{"shippingFee": 5}]}}]}
  }
})";

class StockSteering : public ::testing::Test {
 protected:
  void start(const std::string& extra = "") {
    svc = std::make_unique<RunningService>("timer_interval: 1\napi_rate_limit: 0\n" + market.serviceYaml() + extra);
  }
  std::string db() const { return svc->dbPath(); }
  void addToken() { httpRequest(svc->port(), "POST", "/api/token/add", {}, R"([{"username":"s","token":"tok1"}])"); }
  std::string registerBook(const std::string& isbn, const std::string& title, const std::string& outId,
                           const std::string& minPrice) {
    return svc
        ->post("/api/goods/query", "isbn=" + isbn + "&book_name=" + title + "&out_id=" + outId +
                                       "&user_id=u7&query_index=1&placeholder_down_price=0&min_shipping_fee=5"
                                       "&min_price=" + minPrice)
        .body;
  }
  // The data of an own route's answer (fails the test on another code).
  nlohmann::json postJson(const std::string& path, const std::string& body) {
    auto res = httpRequest(svc->port(), "POST", path, {{"Content-Type", "application/json"}}, body);
    auto parsed = nlohmann::json::parse(res.body, nullptr, false);
    EXPECT_EQ(parsed.value("code", 0), 200) << path << " " << body << ": " << res.body;
    return parsed.is_object() ? parsed.value("data", nlohmann::json()) : nlohmann::json();
  }
  bool searchedFor(const std::string& isbn) const {
    return market.simRequests().find("keyword=" + isbn + "&") != std::string::npos;
  }
  bool logHas(const std::string& text) const { return svc->process().stderrText().find(text) != std::string::npos; }

  FakeMarketplace market{kListings};
  std::unique_ptr<RunningService> svc;
};

// A floor edited with requeue: the next cycle searches the book again and the shop gets the new
// floor; until then the book kept its price.
TEST_F(StockSteering, EditedFloorIsUsedByTheNextCycle) {
  start();
  addToken();
  ASSERT_EQ(registerBook("111", "红楼梦", "A1", "9.9"), "{\"code\":200,\"message\":\"success\",\"id\":1}\n");
  ASSERT_TRUE(eventually([&] { return market.callbacks().find("sale_price=2680") != std::string::npos; }))
      << svc->process().stderrText();
  auto data = postJson("/api/goods/update", R"({"id":1,"minPrice":40,"requeue":true})");
  EXPECT_EQ(data, nlohmann::json::parse(R"({"id":1,"changed":["minPrice"],"requeued":true})"));
  EXPECT_TRUE(logHas("商品[1]已修改: min_price 9.90→40.00\n")) << svc->process().stderrText();
  ASSERT_TRUE(eventually([&] { return market.callbacks().find("sale_price=4000") != std::string::npos; }))
      << svc->process().stderrText();
  EXPECT_EQ(firstRow(db(), "SELECT min_price, final_price FROM goods_pricing WHERE id = 1"), "40.0|40.0");
  EXPECT_EQ(firstNumber(db(), "SELECT COUNT(*) FROM goods_pricing"), 1);
}

// A paused book is never searched while the others are priced; resumed, it is priced.
TEST_F(StockSteering, PausedBookIsNeverPickedUntilResumed) {
  start();
  ASSERT_EQ(registerBook("111", "红楼梦", "A1", "9.9"), "{\"code\":200,\"message\":\"success\",\"id\":1}\n");
  ASSERT_EQ(registerBook("222", "三国", "A2", "9.9"), "{\"code\":200,\"message\":\"success\",\"id\":2}\n");
  EXPECT_EQ(postJson("/api/goods/pause", R"({"ids":[1]})"),
            nlohmann::json::parse(R"({"matched":1,"results":[{"id":1,"result":"paused"}]})"));
  addToken();
  ASSERT_TRUE(eventually([&] { return searchedFor("222"); })) << svc->process().stderrText();
  // A few more ticks: with the other book priced, only the paused one is left.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_FALSE(searchedFor("111")) << market.simRequests();
  auto list = nlohmann::json::parse(svc->get("/api/goods/list?status=paused").body);
  ASSERT_EQ(list["data"]["items"].size(), 1u) << list;
  EXPECT_EQ(list["data"]["items"][0]["status"], "paused");
  auto stats = nlohmann::json::parse(svc->get("/api/stats").body);
  EXPECT_EQ(stats["data"]["counts"]["paused"], 1) << stats;
  EXPECT_EQ(stats["data"]["etaSeconds"], 0) << stats;  // nothing the cycle may take is left

  EXPECT_EQ(postJson("/api/goods/resume", R"({"filter":{"status":"paused"}})"),
            nlohmann::json::parse(R"({"matched":1})"));
  ASSERT_TRUE(eventually([&] { return searchedFor("111"); })) << svc->process().stderrText();
  EXPECT_TRUE(eventually([&] { return firstRow(db(), "SELECT final_price FROM goods_pricing WHERE id = 1") == "26.8"; }));
}

// Deleted: the book and its records are gone, the others stay.
TEST_F(StockSteering, DeletedBookGoesWithItsRecords) {
  start();
  addToken();
  registerBook("111", "红楼梦", "A1", "9.9");
  registerBook("222", "三国", "A2", "9.9");
  ASSERT_TRUE(eventually([&] {
    return firstNumber(db(), "SELECT COUNT(DISTINCT goods_id) FROM pricing_attempt WHERE goods_id IN (1, 2)") == 2;
  })) << svc->process().stderrText();
  EXPECT_EQ(postJson("/api/goods/delete", R"({"ids":[1,5]})"),
            nlohmann::json::parse(R"({"matched":1,"results":[{"id":1,"result":"deleted"},{"id":5,"result":"notFound"}]})"));
  EXPECT_EQ(svc->get("/api/goods/detail?id=1").body, "{\"code\":404,\"message\":\"id: no goods with id 1\"}\n");
  EXPECT_EQ(firstNumber(db(), "SELECT COUNT(*) FROM pricing_attempt WHERE goods_id = 1"), 0);
  EXPECT_GE(firstNumber(db(), "SELECT COUNT(*) FROM pricing_attempt WHERE goods_id = 2"), 1);
  auto list = nlohmann::json::parse(svc->get("/api/goods/list").body);
  EXPECT_EQ(list["data"]["total"], 1) << list;
  EXPECT_TRUE(logHas("商品[1]已删除\n"));
}

// A bulk edit over a filter: the dry run names the books and changes nothing; the real one changes
// exactly those.
TEST_F(StockSteering, BulkUpdateOverAFilterDryRunThenForReal) {
  start();  // no token: the books stay as registered
  registerBook("111", "红楼梦", "A1", "9.9");
  registerBook("222", "红楼梦新编", "A2", "9.9");
  registerBook("333", "水浒", "A3", "9.9");
  const std::string before = firstRow(db(), "SELECT group_concat(min_price) FROM goods_pricing");
  EXPECT_EQ(postJson("/api/goods/update", R"({"filter":{"q":"红楼梦"},"minPrice":15,"dryRun":true})"),
            nlohmann::json::parse(R"({"matched":2,"ids":[2,1]})"));
  EXPECT_EQ(firstRow(db(), "SELECT group_concat(min_price) FROM goods_pricing"), before);
  EXPECT_EQ(postJson("/api/goods/update", R"({"filter":{"q":"红楼梦"},"minPrice":15})"),
            nlohmann::json::parse(R"({"matched":2})"));
  EXPECT_EQ(firstRow(db(), "SELECT group_concat(id || '=' || min_price, ' ') FROM (SELECT * FROM goods_pricing "
                           "ORDER BY id)"),
            "1=15.0 2=15.0 3=9.9");
}

// With register_updates, registering a stored book again updates it (one row, the new floor reaches
// the shop); another user's registration of the same out_id still adds a row.
TEST_F(StockSteering, RegistrationOfAStoredBookUpdatesIt) {
  start("register_updates: true\n");
  addToken();
  ASSERT_EQ(registerBook("111", "红楼梦", "A1", "9.9"), "{\"code\":200,\"message\":\"success\",\"id\":1}\n");
  ASSERT_TRUE(eventually([&] { return market.callbacks().find("sale_price=2680") != std::string::npos; }))
      << svc->process().stderrText();
  ASSERT_EQ(registerBook("111", "红楼梦", "A1", "30"), "{\"code\":200,\"message\":\"success\",\"id\":1}\n");
  EXPECT_EQ(firstNumber(db(), "SELECT COUNT(*) FROM goods_pricing"), 1);
  // It keeps its price while it waits for the new search.
  EXPECT_EQ(firstRow(db(), "SELECT min_price, final_price FROM goods_pricing WHERE id = 1"), "30.0|26.8");
  ASSERT_TRUE(eventually([&] { return market.callbacks().find("sale_price=3000") != std::string::npos; }))
      << svc->process().stderrText();
  EXPECT_TRUE(logHas("商品[1]已修改: min_price 9.90→30.00\n"));
  auto other = svc->post("/api/goods/query", "isbn=111&book_name=x&out_id=A1&user_id=u8&query_index=1&min_price=1");
  EXPECT_EQ(other.body, "{\"code\":200,\"message\":\"success\",\"id\":2}\n");
}

// The new routes keep the own routes' contract: JSON bodies only (another site's form is refused
// and changes nothing), no CORS headers, one method, the key when one is set.
TEST(StockRoutes, JsonOnlyNoCorsOneMethodBehindTheKey) {
  const std::string key = "k3y-steer-0123456789abcdef";
  RunningService svc("api_key: " + key + "\n");
  ASSERT_EQ(httpRequest(svc.port(), "POST", "/api/goods/query", {{"X-Api-Key", key}, {"Content-Type",
            "application/x-www-form-urlencoded"}}, "isbn=1&min_price=2").status, 200);
  const std::pair<std::string, std::string> withKey = {"X-Api-Key", key};
  for (const char* path : {"/api/goods/update", "/api/goods/pause", "/api/goods/resume", "/api/goods/delete"}) {
    SCOPED_TRACE(path);
    auto form = httpRequest(svc.port(), "POST", path,
                            {withKey, {"Content-Type", "application/x-www-form-urlencoded"},
                             {"Origin", "https://other.example"}},
                            "ids=1&minPrice=9");
    EXPECT_EQ(form.body.rfind("{\"code\":400,\"message\":\"Content-Type: must be application/json", 0), 0u) << form.body;
    EXPECT_FALSE(form.hasCorsHeader());
    EXPECT_EQ(httpRequest(svc.port(), "GET", path, {withKey}).body, "{\"code\":405,\"message\":\"method: use POST\"}\n");
    EXPECT_EQ(httpRequest(svc.port(), "POST", path, {{"Content-Type", "application/json"}}, R"({"ids":[1]})").status,
              401);
    auto dry = httpRequest(svc.port(), "POST", path, {withKey, {"Content-Type", "application/json"}},
                           R"({"ids":[1],"minPrice":9,"dryRun":true})");
    const bool isUpdate = std::string(path) == "/api/goods/update";
    EXPECT_EQ(dry.body, isUpdate ? "{\"code\":200,\"message\":\"success\",\"data\":{\"matched\":1,\"ids\":[1],"
                                   "\"notFound\":[]}}\n"
                                 : "{\"code\":400,\"message\":\"minPrice: unknown member\"}\n");
    EXPECT_FALSE(dry.hasCorsHeader());
  }
  EXPECT_EQ(firstRow(svc.dbPath(), "SELECT min_price FROM goods_pricing WHERE id = 1"), "2.0");
}

// The what-if of a floor, then the floor set for real: the shop gets the price the what-if showed.
// The route is an own one: POST only, no CORS headers.
TEST_F(StockSteering, WhatIfShowsThePriceTheEditThenGives) {
  start();
  addToken();
  ASSERT_EQ(registerBook("111", "红楼梦", "A1", "9.9"), "{\"code\":200,\"message\":\"success\",\"id\":1}\n");
  ASSERT_TRUE(eventually([&] { return market.callbacks().find("sale_price=2680") != std::string::npos; }))
      << svc->process().stderrText();
  auto data = postJson("/api/goods/whatif", R"({"ids":[1,7],"set":{"minPrice":40}})");
  EXPECT_EQ(data["matched"], 1) << data;
  EXPECT_EQ(data["withListings"], 1) << data;
  EXPECT_EQ(data["up"], 1) << data;
  EXPECT_EQ(data["notFound"], nlohmann::json::parse("[7]")) << data;
  ASSERT_EQ(data["largest"].size(), 1u) << data;
  EXPECT_EQ(data["largest"][0]["current"], 26.8) << data;
  const double proposed = data["largest"][0]["proposed"];
  EXPECT_EQ(firstRow(db(), "SELECT min_price FROM goods_pricing WHERE id = 1"), "9.9");  // nothing changed

  postJson("/api/goods/update", R"({"id":1,"minPrice":40,"requeue":true})");
  ASSERT_TRUE(eventually([&] {
    return market.callbacks().find("sale_price=" + std::to_string(std::lround(proposed * 100))) != std::string::npos;
  })) << market.callbacks();

  auto get = httpRequest(svc->port(), "GET", "/api/goods/whatif", {{"Origin", "https://other.example"}});
  EXPECT_EQ(get.body, "{\"code\":405,\"message\":\"method: use POST\"}\n");
  EXPECT_FALSE(get.hasHeader("Access-Control-Allow-Origin"));
}

// A sheet the seller saved from a spreadsheet program: the export's columns, one floor edited, in
// GB18030 with LF line ends and the amounts as the program shows them (tests/e2e/data/README.md
// says how LibreOffice made it). The dry run says what would change; the import changes that floor
// and nothing else, the titles (one with a character GB18030 writes in four bytes) as they were.
TEST_F(StockSteering, AGb18030SheetSavedByASpreadsheetProgramChangesOnlyTheEditedFloor) {
  start();
  auto form = [](const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body;
    for (const auto& [k, v] : fields) {
      if (!body.empty()) body += '&';
      body += k + '=';
      for (unsigned char c : v) {
        static const char* hex = "0123456789ABCDEF";
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
          body += static_cast<char>(c);
        } else {
          body += '%';
          body += hex[c >> 4];
          body += hex[c & 15];
        }
      }
    }
    return body;
  };
  const std::vector<std::vector<std::pair<std::string, std::string>>> books = {
      {{"isbn", "9787020002207"}, {"book_name", "红楼梦"}, {"author", "曹雪芹"}, {"publishing", "人民文学出版社"},
       {"out_id", "SH0001"}, {"quality", "九品"}, {"query_index", "1"}, {"user_id", "shop-1"},
       {"placeholder_down_price", "1"}, {"min_shipping_fee", "5"}, {"min_price", "12.5"}},
      {{"isbn", "9787544253994"}, {"book_name", "百年孤独, 典藏版"}, {"author", "加西亚·马尔克斯"},
       {"publishing", "南海出版公司"}, {"out_id", "SH0002"}, {"quality", "八五品"}, {"query_index", "2"},
       {"user_id", "shop-1"}, {"placeholder_down_price", "0.5"}, {"min_shipping_fee", "4"}, {"min_price", "20"}},
      {{"isbn", "9787101003048"}, {"book_name", "𠮷野家的故事"}, {"author", "作者甲"}, {"publishing", "中华书局"},
       {"out_id", "SH0003"}, {"quality", "全新"}, {"query_index", "1"}, {"user_id", "shop-1"},
       {"placeholder_down_price", "0"}, {"min_shipping_fee", "0"}, {"min_price", "8"}},
  };
  for (const auto& b : books)
    ASSERT_NE(svc->post("/api/goods/query", form(b)).body.find("\"code\":200"), std::string::npos);
  // Every registered column of every book, in id order.
  const std::string everyColumn =
      "SELECT group_concat(isbn || '|' || book_name || '|' || author || '|' || publishing || '|' || out_id || '|' || "
      "quality || '|' || query_index || '|' || user_id || '|' || placeholder_down_price || '|' || "
      "min_shipping_fee || '|' || min_price, ';') FROM (SELECT * FROM goods_pricing ORDER BY id)";
  const std::string before = firstRow(db(), everyColumn);

  std::ifstream in(sourceDir() + "/tests/e2e/data/stock-gb18030-libreoffice.csv", std::ios::binary);
  const std::string sheet((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(sheet.empty());
  auto import = [&](const std::string& query) {
    auto res =
        httpRequest(svc->port(), "POST", "/api/goods/import" + query, {{"Content-Type", "text/csv"}}, sheet);
    auto parsed = nlohmann::json::parse(res.body, nullptr, false);
    EXPECT_EQ(parsed.value("code", 0), 200) << res.body;
    return parsed.is_object() ? parsed.value("data", nlohmann::json()) : nlohmann::json();
  };
  auto dry = import("?dryRun=1");
  EXPECT_EQ(dry.value("updated", -1), 1) << dry;
  EXPECT_EQ(dry.value("unchanged", -1), 2) << dry;
  EXPECT_EQ(dry.value("added", -1), 0) << dry;
  EXPECT_EQ(dry.value("errors", -1), 0) << dry;
  EXPECT_EQ(firstRow(db(), "SELECT min_price FROM goods_pricing WHERE id = 2"), "20.0");

  auto done = import("");
  EXPECT_EQ(done.value("applied", false), true) << done;
  EXPECT_EQ(done.value("updated", -1), 1) << done;
  ASSERT_NE(before.find("|20.0;"), std::string::npos) << before;
  ASSERT_NE(before.find("|𠮷野家的故事|"), std::string::npos) << before;
  std::string after = before;
  after.replace(after.find("|20.0;"), 6, "|22.0;");
  EXPECT_EQ(firstRow(db(), everyColumn), after);
}

}  // namespace
}  // namespace pricing::testing
