// The decision record of a pricing cycle, read back through the real program's detail route.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/marketplace.hpp"
#include "support/service.hpp"
#include "support/sqlite_peek.hpp"

namespace pricing::testing {
namespace {

const char* kListings = R"({
  "tokens": ["tok1"],
  "books": {
    "111": {"listings": [
      {"title": "红楼梦", "isbn": "111", "author": "曹雪芹", "press": "人民文学", "price": 25.8,
       "postage": {"shippingList": [{"shippingFee": 6}]}},
      {"title": "B", "isbn": "111", "price": 8, "postage": {"shippingList": []}}]}
  }
})";

// A book priced against the simulator, with the API behind a key: its record says which token
// searched, what came back, how the price was reached and what the shop answered, and the route
// answers no page of another site.
TEST(Records, PricedBookReadsBackItsRecord) {
  FakeMarketplace market(kListings, {"--status", "202"});
  RunningService svc("timer_interval: 1\napi_rate_limit: 0\napi_key: k3y\n" + market.serviceYaml());
  const std::vector<std::pair<std::string, std::string>> key = {{"X-Api-Key", "k3y"}};
  auto keyed = [&](const std::string& method, const std::string& target, const std::string& body = "",
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.insert(headers.end(), key.begin(), key.end());
    return httpRequest(svc.port(), method, target, headers, body);
  };
  ASSERT_EQ(keyed("POST", "/api/token/add", R"([{"username":"s","token":"tok1"}])").body,
            "{\"code\":200,\"message\":\"success\"}\n");
  auto reg = keyed("POST", "/api/goods/query",
                   "isbn=111&out_id=A1&user_id=u7&query_index=1&placeholder_down_price=1&min_shipping_fee=5"
                   "&min_price=9.9",
                   {{"Content-Type", "application/x-www-form-urlencoded"}});
  ASSERT_EQ(reg.body, "{\"code\":200,\"message\":\"success\",\"id\":1}\n");

  RawResponse detail;
  ASSERT_TRUE(eventually([&] {
    detail = keyed("GET", "/api/goods/detail?id=1", "", {{"Origin", "https://evil.example"}});
    return detail.body.find("\"records\":[{") != std::string::npos;
  })) << detail.raw << svc.process().stderrText();
  EXPECT_EQ(detail.status, 200);
  EXPECT_EQ(detail.header("Content-Type"), "application/json");
  EXPECT_FALSE(detail.hasCorsHeader()) << detail.raw;

  auto reply = nlohmann::json::parse(detail.body);
  EXPECT_EQ(reply["code"], 200);
  const auto& goods = reply["data"]["goods"];
  EXPECT_EQ(goods["id"], 1);
  EXPECT_EQ(goods["outId"], "A1");
  EXPECT_EQ(goods["finalPrice"], 25.8);
  EXPECT_EQ(goods["status"], "priced");
  ASSERT_EQ(reply["data"]["records"].size(), 1u);
  const auto& r = reply["data"]["records"][0];
  EXPECT_EQ(r["goodsId"], 1);
  EXPECT_EQ(r["preview"], false);
  EXPECT_EQ(r["tokenId"], 1);
  EXPECT_EQ(r["searchUrl"], "https://" + market.host() +
                                "/pc-gw/search-web/client/pc/product/keyword/list?dataType=0&page=1&sortType=7"
                                "&userArea=13003000000&quaSelect=2&keyword=111&actionPath=sortType");
  EXPECT_EQ(r["httpStatus"], 200);
  EXPECT_EQ(r["outcome"], "priced");
  EXPECT_EQ(r["error"], nullptr);
  EXPECT_EQ(r["listings"].dump(),
            R"([{"author":"曹雪芹","isbn":"111","position":1,"press":"人民文学","price":25.8,"shippingFee":6,)"
            R"("title":"红楼梦"},{"author":"","isbn":"111","position":2,"press":"","price":8,"shippingFee":null,)"
            R"("title":"B"}])");
  EXPECT_EQ(r["chosenPosition"], 1);
  EXPECT_EQ(r["total"], 25.8);
  EXPECT_EQ(r["floorApplied"], false);
  EXPECT_EQ(r["finalPrice"], 25.8);
  EXPECT_EQ(r["callback"], "sent");
  EXPECT_EQ(r["callbackStatus"], 202);
  EXPECT_EQ(r["salePrice"], 2580);
  EXPECT_EQ(r["cost"], 500);
  EXPECT_GE(r["durationMs"].get<int64_t>(), 0);
  EXPECT_EQ(r["startedAt"].get<std::string>().size(), 24u) << r["startedAt"];
  // The token itself is nowhere in the answer.
  EXPECT_EQ(detail.body.find("tok1"), std::string::npos);

  // The newest records across the stock give the same record, with the book's title beside it.
  auto newest = keyed("GET", "/api/records?limit=5", "", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(newest.status, 200);
  EXPECT_EQ(newest.header("Content-Type"), "application/json");
  EXPECT_FALSE(newest.hasCorsHeader()) << newest.raw;
  auto items = nlohmann::json::parse(newest.body)["data"]["items"];
  ASSERT_FALSE(items.empty()) << newest.body;
  EXPECT_EQ(items[0]["bookName"], "");
  items[0].erase("bookName");
  EXPECT_EQ(items[0], r);

  // The key is asked for, and neither the refusal nor a preflight carries CORS headers.
  for (const char* target : {"/api/goods/detail?id=1", "/api/records"}) {
    SCOPED_TRACE(target);
    auto noKey = httpRequest(svc.port(), "GET", target);
    EXPECT_EQ(noKey.status, 401);
    EXPECT_FALSE(noKey.hasCorsHeader()) << noKey.raw;
    auto preflight = keyed("OPTIONS", target, "",
                           {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "GET"}});
    EXPECT_EQ(preflight.body, "{\"code\":405,\"message\":\"method: use GET\"}\n");
    EXPECT_FALSE(preflight.hasCorsHeader()) << preflight.raw;
  }
}

const char* kShops = R"({
  "tokens": ["tok1"],
  "books": {
    "333": {"listings": [
      {"title": "三体", "isbn": "333", "price": 15, "shopName": "星空书店", "quality": "九五品",
       "postage": {"shippingList": [{"shippingFee": 6}]}},
      {"title": "三体", "isbn": "333", "price": 9, "shopName": {"id": 7}, "quality": 85,
       "postage": {"shippingList": []}},
      {"title": "三体", "isbn": "333", "price": 30, "postage": {"shippingList": []}}]}
  }
})";

// The shop and condition of each listing stay in the record for the seller to read, whatever form
// the marketplace gave them in, and the price is the one the listing's amounts give: they are
// never part of the decision.
TEST(Records, ARecordedListingKeepsItsShopAndCondition) {
  FakeMarketplace market(kShops);
  RunningService svc("timer_interval: 1\napi_rate_limit: 0\n" + market.serviceYaml());
  ASSERT_EQ(httpRequest(svc.port(), "POST", "/api/token/add", {}, R"([{"username":"s","token":"tok1"}])").body,
            "{\"code\":200,\"message\":\"success\"}\n");
  ASSERT_EQ(svc.post("/api/goods/query", "isbn=333&out_id=S3&user_id=u&query_index=1").status, 200);
  nlohmann::json records;
  ASSERT_TRUE(eventually([&] {
    records = nlohmann::json::parse(httpRequest(svc.port(), "GET", "/api/goods/detail?id=1").body)["data"]["records"];
    return !records.empty();
  })) << svc.process().stderrText();
  const auto& r = records[0];
  EXPECT_EQ(r["outcome"], "priced");
  EXPECT_EQ(r["finalPrice"], 21);
  EXPECT_EQ(r["listings"].dump(),
            R"([{"author":"","isbn":"333","position":1,"press":"","price":15,"quality":"九五品","shippingFee":6,)"
            R"("shopName":"星空书店","title":"三体"},)"
            R"({"author":"","isbn":"333","position":2,"press":"","price":9,"quality":"85","shippingFee":null,)"
            R"("title":"三体"},)"
            R"({"author":"","isbn":"333","position":3,"press":"","price":30,"shippingFee":null,"title":"三体"}])");
}

const char* kKinds = R"({
  "tokens": ["tok1"],
  "books": {
    "111": {"listings": [{"title": "红楼梦", "isbn": "111", "price": 25.8,
                          "postage": {"shippingList": [{"shippingFee": 6}]}}]},
    "222": {"listings": [{"title": "Cheap", "isbn": "222", "price": 3, "postage": {"shippingList": []}}]}
  }
})";

// One service, each kind of decision read back: a listing priced, a listing under the floor, a
// search that finds nothing (counted, then the new price once one is set), a shop that refuses the
// callback, and a preview that leaves the stock and the shop alone.
TEST(Records, EachKindOfDecisionAndAPreviewReadBack) {
  FakeMarketplace market(kKinds, {"--status", "500"});
  RunningService svc("timer_interval: 1\napi_rate_limit: 0\n" + market.serviceYaml());
  ASSERT_EQ(httpRequest(svc.port(), "POST", "/api/token/add", {}, R"([{"username":"s","token":"tok1"}])").body,
            "{\"code\":200,\"message\":\"success\"}\n");
  for (const char* isbn : {"111", "222", "999"}) {
    auto reg = svc.post("/api/goods/query", std::string("isbn=") + isbn + "&out_id=O" + isbn +
                                                "&user_id=u&query_index=1&placeholder_down_price=1&min_shipping_fee=5"
                                                "&min_price=9.9");
    ASSERT_EQ(reg.status, 200) << reg.body;
  }
  auto records = [&](int id) {
    auto detail = httpRequest(svc.port(), "GET", "/api/goods/detail?id=" + std::to_string(id));
    return nlohmann::json::parse(detail.body)["data"]["records"];
  };
  auto outcomes = [&](int id) {
    std::string all;
    for (const auto& r : records(id)) all += r["outcome"].get<std::string>() + " ";
    return all;
  };
  ASSERT_TRUE(eventually([&] { return !records(1).empty() && !records(2).empty() && !records(3).empty(); }))
      << svc.process().stderrText();

  const auto priced = records(1)[0];
  EXPECT_EQ(priced["outcome"], "priced");
  EXPECT_EQ(priced["finalPrice"], 25.8);
  EXPECT_EQ(priced["callback"], "failed");  // the shop answered, with a refusal: not delivered
  EXPECT_EQ(priced["callbackStatus"], 500);
  const auto floored = records(2)[0];
  EXPECT_EQ(floored["outcome"], "priced");
  EXPECT_EQ(floored["total"], -3);  // 3 + 0 - 1 - 5
  EXPECT_EQ(floored["floorApplied"], true);
  EXPECT_EQ(floored["finalPrice"], 9.9);
  const auto failed = records(3).back();
  EXPECT_EQ(failed["outcome"], "failed");
  EXPECT_EQ(failed["chosenPosition"], nullptr);
  EXPECT_EQ(failed["callback"], nullptr);
  EXPECT_NE(failed["error"].get<std::string>().find("查询失败"), std::string::npos) << failed;

  // A preview of the first book with a floor above its price.
  const std::string callbacksBefore = market.callbacks();
  auto preview = httpRequest(svc.port(), "POST", "/api/goods/preview", {{"Content-Type", "application/json"}},
                             R"({"isbn":"111","queryIndex":1,"placeholderDownPrice":1,"minShippingFee":5,"minPrice":30})");
  auto p = nlohmann::json::parse(preview.body);
  ASSERT_EQ(p["code"], 200) << preview.body;
  EXPECT_EQ(p["data"]["preview"], true);
  EXPECT_EQ(p["data"]["goodsId"], nullptr);
  EXPECT_EQ(p["data"]["outcome"], "priced");
  EXPECT_EQ(p["data"]["total"], 25.8);
  EXPECT_EQ(p["data"]["floorApplied"], true);
  EXPECT_EQ(p["data"]["finalPrice"], 30);
  EXPECT_EQ(p["data"]["salePrice"], 3000);
  EXPECT_EQ(p["data"]["callback"], nullptr);
  EXPECT_EQ(preview.body.find("tok1"), std::string::npos);
  auto list = nlohmann::json::parse(httpRequest(svc.port(), "GET", "/api/goods/list").body);
  EXPECT_EQ(list["data"]["total"], 3);
  EXPECT_EQ(list["data"]["items"][2]["finalPrice"], 25.8);  // the first book, oldest, as it was
  EXPECT_EQ(market.callbacks(), callbacksBefore);
  EXPECT_EQ(firstNumber(svc.dbPath(), "SELECT COUNT(*) FROM pricing_attempt WHERE preview = 1 AND goods_id IS NULL"), 1);

  // With a new price set, the book that is never found is priced with it, raised to its floor of
  // 9.90: no book is sent a price below its own floor.
  ASSERT_EQ(svc.post("/api/config/price/set", "new_price=7.5").status, 200);
  ASSERT_TRUE(eventually([&] { return outcomes(3).starts_with("fallback "); })) << outcomes(3);
  const auto fallback = records(3)[0];
  EXPECT_EQ(fallback["finalPrice"], 9.9);
  EXPECT_EQ(fallback["floorApplied"], true);
  EXPECT_EQ(fallback["salePrice"], 990);
  EXPECT_EQ(fallback["searchFailure"], "no_listing");
  EXPECT_EQ(fallback["refusal"], nullptr);
  EXPECT_NE(fallback["error"].get<std::string>().find("查询失败"), std::string::npos) << fallback;
}

// A title of 3 MB is stored as given, but each of its cycles costs kilobytes, not the megabytes of
// a search address and errors that repeat it, and its detail carries the title once.
TEST(Records, ALongTitleCostsEachRecordKilobytes) {
  FakeMarketplace market(kListings);
  RunningService svc("timer_interval: 1\napi_rate_limit: 0\n" + market.serviceYaml());
  ASSERT_EQ(httpRequest(svc.port(), "POST", "/api/token/add", {}, R"([{"username":"s","token":"tok1"}])").status, 200);
  std::string title;
  for (int i = 0; i < 1'000'000; ++i) title += "%E7%BA%A2";  // "红", 3 MB
  ASSERT_EQ(svc.post("/api/goods/query", "isbn=&out_id=L&user_id=u&book_name=" + title).status, 200);
  auto records = [&] {
    return firstNumber(svc.dbPath(), "SELECT COUNT(*) FROM pricing_attempt");
  };
  auto bytes = [&] {
    return firstNumber(svc.dbPath(), "SELECT page_count * page_size FROM pragma_page_count, pragma_page_size");
  };
  // The title index takes the book after its first cycle: that once is the title's, not a record's.
  ASSERT_TRUE(eventually([&] { return records() >= 2; }, std::chrono::seconds(30))) << svc.process().stderrText();
  const int64_t before = bytes();
  const int64_t first = records();
  ASSERT_TRUE(eventually([&] { return records() >= first + 5; }, std::chrono::seconds(30)));
  EXPECT_LT(bytes() - before, 1024 * 1024);
  EXPECT_LT(firstNumber(svc.dbPath(), "SELECT MAX(length(CAST(search_url AS BLOB)) + length(CAST(error AS BLOB)) + "
                                      "length(CAST(listings AS BLOB))) FROM pricing_attempt"),
            64 * 1024);
  auto detail = svc.get("/api/goods/detail?id=1");
  ASSERT_EQ(detail.status, 200);
  auto reply = nlohmann::json::parse(detail.body);
  EXPECT_EQ(reply["data"]["goods"]["bookName"].get<std::string>().size(), 3'000'000u);  // the title as registered
  EXPECT_LT(detail.body.size(), 4'000'000u);
}

}  // namespace
}  // namespace pricing::testing
