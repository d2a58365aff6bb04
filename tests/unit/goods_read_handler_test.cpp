#include "handler/goods_read_handler.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "support/test_db.hpp"

namespace pricing::handler {
namespace {

class GoodsDetail : public ::testing::Test {
 protected:
  net::Response get(const std::string& rawQuery, const std::string& method = "GET") {
    net::Request req;
    req.method = method;
    req.path = "/api/goods/detail";
    req.rawQuery = rawQuery;
    req.target = req.path + "?" + rawQuery;
    net::Response res;
    handler.goodsDetail(req, res);
    return res;
  }
  testing::TestDatabase t;
  repository::GoodsRepository goods{t.db()};
  repository::AttemptRepository attempts{t.db()};
  GoodsReadHandler handler{goods, attempts};
};

// The row with every column and its records newest first, each whole; what has no value (or no JSON
// form) is null.
TEST_F(GoodsDetail, RowAndRecordsNewestFirst) {
  t.sql("INSERT INTO goods_pricing (id, isbn, book_name, author, publishing, out_id, quality, query_index, user_id, "
        "price, shipping_fee, placeholder_down_price, min_shipping_fee, min_price, final_price, fail_count, created_at, "
        "updated_at) VALUES (5, '978', '红楼梦', 'A', 'P', 'o&1', '九品', 2, 'u', 25.8, 6, 1, 5, 9.9, 25.8, 1, "
        "'2024-06-01 12:00:00', '2024-06-01 12:00:01')");
  t.sql("INSERT INTO goods_pricing (id, isbn, min_price) VALUES (6, '1', 1e999)");
  model::PricingAttempt first;
  first.goodsId = 5;
  first.startedAt = "2024-06-01T11:59:00.000Z";
  first.outcome = model::outcome::kFailed;
  first.error = "查询失败，没有数据！";
  first.minPrice = std::numeric_limits<double>::infinity();  // a floor the shop cannot be told
  first.listings = "not json";
  model::PricingAttempt second;
  second.goodsId = 5;
  second.startedAt = "2024-06-01T12:00:00.250Z";
  second.durationMs = 1234;
  second.tokenId = 1;
  second.searchUrl = "https://search.example/?a=1&b=2";
  second.httpStatus = 200;
  second.outcome = model::outcome::kPriced;
  second.listings = R"([{"position":1,"title":"A"}])";
  second.chosenPosition = 1;
  second.price = 25.8;
  second.shippingFee = 6;
  second.placeholderDownPrice = 1;
  second.minShippingFee = 5;
  second.minPrice = 9.9;
  second.total = 25.8;
  second.floorApplied = false;
  second.finalPrice = 25.8;
  second.callback = model::callback::kSent;
  second.callbackStatus = 200;
  second.salePrice = 2580;
  second.cost = 500;
  model::PricingAttempt otherBook = first;
  otherBook.goodsId = 6;
  for (const auto* a : {&first, &second, &otherBook}) ASSERT_TRUE(attempts.insert(*a));

  net::Response res = get("id=5");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.value("Content-Type"), "application/json");
  EXPECT_EQ(res.body,
            R"({"code":200,"message":"success","data":{"goods":{"id":5,"isbn":"978","bookName":"红楼梦","author":"A",)"
            R"("publishing":"P","outId":"o\u00261","quality":"九品","queryIndex":2,"userId":"u","price":25.8,)"
            R"("shippingFee":6,"placeholderDownPrice":1,"minShippingFee":5,"minPrice":9.9,"finalPrice":25.8,)"
            R"("failCount":1,"createdAt":"2024-06-01 12:00:00","updatedAt":"2024-06-01 12:00:01","status":"priced"},)"
            R"("records":[{"id":2,"goodsId":5,"preview":false,"startedAt":"2024-06-01T12:00:00.250Z","durationMs":1234,)"
            R"("tokenId":1,"searchUrl":"https://search.example/?a=1\u0026b=2","httpStatus":200,"outcome":"priced",)"
            R"("error":null,"listings":[{"position":1,"title":"A"}],"chosenPosition":1,"price":25.8,"shippingFee":6,)"
            R"("placeholderDownPrice":1,"minShippingFee":5,"minPrice":9.9,"total":25.8,"floorApplied":false,)"
            R"("finalPrice":25.8,"callback":"sent","callbackStatus":200,"callbackError":null,"salePrice":2580,)"
            R"("cost":500},{"id":1,"goodsId":5,"preview":false,"startedAt":"2024-06-01T11:59:00.000Z","durationMs":0,)"
            R"("tokenId":null,"searchUrl":null,"httpStatus":0,"outcome":"failed","error":"查询失败，没有数据！",)"
            R"("listings":null,"chosenPosition":null,"price":null,"shippingFee":null,"placeholderDownPrice":0,)"
            R"("minShippingFee":0,"minPrice":null,"total":null,"floorApplied":null,"finalPrice":null,"callback":null,)"
            R"("callbackStatus":null,"callbackError":null,"salePrice":null,"cost":null}]}})"
            "\n");

  // A row written by another program, with NULLs where the service writes none; an infinite floor
  // has no JSON form.
  std::string other = get("id=6").body;
  EXPECT_NE(other.find(R"("goods":{"id":6,"isbn":"1","bookName":"","author":"","publishing":"","outId":"",)"
                       R"("quality":"","queryIndex":0,"userId":"","price":null,"shippingFee":null,)"
                       R"("placeholderDownPrice":null,"minShippingFee":null,"minPrice":null,"finalPrice":null,)"
                       R"("failCount":0,)"),
            std::string::npos)
      << other;
  EXPECT_NE(other.find(R"("records":[{"id":3,"goodsId":6,)"), std::string::npos) << other;
}

TEST_F(GoodsDetail, StatusFollowsFinalPriceAndFailures) {
  struct Case {
    const char* finalPrice;
    int failCount;
    const char* want;
  };
  const Case cases[] = {
      {"NULL", 0, "waiting"}, {"NULL", 3, "failing"}, {"0", 0, "waiting"},
      {"0", 2, "failing"},    {"9.5", 4, "priced"},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.finalPrice) + " " + std::to_string(c.failCount));
    ++id;
    t.sql("INSERT INTO goods_pricing (id, isbn, final_price, fail_count) VALUES (" + std::to_string(id) + ", 'x', " +
          c.finalPrice + ", " + std::to_string(c.failCount) + ")");
    EXPECT_NE(get("id=" + std::to_string(id)).body.find(std::string(R"("status":")") + c.want + R"("},"records":[]})"),
              std::string::npos);
  }
}

TEST_F(GoodsDetail, BadRequestsAnswerInTheEnvelope) {
  t.sql("INSERT INTO goods_pricing (id, isbn) VALUES (5, '1')");
  struct Case {
    const char* method;
    const char* query;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "", R"x({"code":400,"message":"id: missing (use ?id=N)"})x"},
      {"GET", "id=", R"x({"code":400,"message":"id: missing (use ?id=N)"})x"},
      {"GET", "ID=5", R"x({"code":400,"message":"id: missing (use ?id=N)"})x"},
      {"GET", "id=abc", R"x({"code":400,"message":"id: not a whole number"})x"},
      {"GET", "id=5x", R"x({"code":400,"message":"id: not a whole number"})x"},
      {"GET", "id=99999999999999999999", R"x({"code":400,"message":"id: not a whole number"})x"},
      {"GET", "id=99", R"x({"code":404,"message":"id: no goods with id 99"})x"},
      {"POST", "id=5", R"x({"code":405,"message":"method: use GET"})x"},
      {"get", "id=5", R"x({"code":405,"message":"method: use GET"})x"},
      {"GET", "id=%35", nullptr},  // escaped digits are digits
      {"GET", "id=5&id=6", nullptr},  // the first value counts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " ?" + c.query);
    net::Response res = get(c.query, c.method);
    EXPECT_EQ(res.status, 200);
    if (c.body) {
      EXPECT_EQ(res.body, std::string(c.body) + "\n");
    } else {
      EXPECT_EQ(res.body.rfind(R"({"code":200,"message":"success","data":{"goods":{"id":5,)", 0), 0u) << res.body;
    }
  }
  ASSERT_TRUE(t.db().close());
  EXPECT_EQ(get("id=5").body, "{\"code\":500,\"message\":\"查询记录失败: sql: database is closed\"}\n");
}

}  // namespace
}  // namespace pricing::handler
