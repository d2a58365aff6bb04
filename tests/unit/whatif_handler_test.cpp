#include "handler/whatif_handler.hpp"

#include <gtest/gtest.h>

#include <string>

#include "net/json_reader.hpp"
#include "support/test_db.hpp"

namespace pricing::handler {
namespace {

// Three books: 1 priced from a listing of 20.00 + 5.00 shipping (19.50 with its margins), 2 priced
// without any record, 3 without a price, whose newest record is a search that found nothing and
// whose record before it found a listing of 30.00. A preview with a listing at 1.00 belongs to no
// book.
struct WhatIfRoute {
  WhatIfRoute() {
    db.sql("INSERT INTO goods_pricing (id, isbn, book_name, out_id, user_id, query_index, placeholder_down_price, "
           "min_shipping_fee, min_price, final_price) VALUES "
           "(1, '9781', '红楼梦', 'A1', 'u', 1, 0.5, 5, 9.9, 19.5), "
           "(2, '9782', '西游记', 'A2', 'u', 1, 0.5, 5, 9.9, 30),"
           "(3, '9783', '围城', 'A3', 'u', 1, 0.5, 5, 9.9, NULL)");
    db.sql("INSERT INTO pricing_attempt (goods_id, preview, started_at, outcome, listings, search_failure) VALUES "
           "(1, 0, '2024-06-01T12:00:00.000Z', 'priced', '" + listing(20, 5) + "', NULL),"
           "(3, 0, '2024-06-01T12:00:01.000Z', 'failed', '" + listing(30, 0) + "', NULL),"
           "(3, 0, '2024-06-01T12:00:02.000Z', 'failed', '[]', 'no_listing'),"
           "(NULL, 1, '2024-06-01T12:00:03.000Z', 'priced', '" + listing(1, 0) + "', NULL)");
  }
  static std::string listing(double price, double shippingFee) {
    return R"([{"position":1,"title":"t","isbn":"","author":"","press":"","price":)" + std::to_string(price) +
           R"(,"shippingFee":)" + std::to_string(shippingFee) + "}]";
  }
  net::Response post(const std::string& body, const std::string& type = "application/json") const {
    net::Request req;
    req.method = "POST";
    req.path = "/api/goods/whatif";
    req.headers.add("Content-Type", type);
    req.body = body;
    net::Response res;
    handler.WhatIf(req, res);
    return res;
  }
  testing::TestDatabase db;
  repository::GoodsRepository goods{db.db()};
  WhatIfHandler handler{goods, {}};
};

// A body the what-if does not take is answered 400 naming what is wrong, before anything is read:
// the database is closed first, so that any read would answer 500 instead.
TEST(WhatIfRoute, BadBodiesAreRefusedNamingTheMember) {
  struct Case {
    std::string body;
    const char* message;  // prefix
  };
  const Case cases[] = {
      {R"({"set":{"minPrice":1}})", "ids: missing (or a filter)"},
      {R"({"ids":[1],"filter":{},"set":{"minPrice":1}})", "ids: give either ids or filter, not both"},
      {R"({"ids":[0],"set":{"minPrice":1}})", "ids[0]: not a goods id: 0"},
      {R"({"ids":[],"set":{"minPrice":1}})", "ids: 1 to 100000 ids, 0 given"},
      {R"({"filter":{"status":"sold"},"set":{"minPrice":1}})", "filter.status: one of"},
      {R"({"filter":{"price":1},"set":{"minPrice":1}})", "filter.price: unknown member"},
      {R"({"ids":[1]})", "set: missing (one or more of minPrice, placeholderDownPrice, minShippingFee, queryIndex)"},
      {R"({"ids":[1],"set":[]})", "set: an object is needed, not array"},
      {R"({"ids":[1],"set":{}})",
       "set: give one or more of minPrice, placeholderDownPrice, minShippingFee, queryIndex"},
      {R"({"ids":[1],"set":{"isbn":"978"}})", "set.isbn: unknown member (minPrice, placeholderDownPrice"},
      {R"({"ids":[1],"set":{"minPrice":"12"}})", "set.minPrice: not a number"},
      {R"({"ids":[1],"set":{"minPrice":null}})", "set.minPrice: not a number"},
      {R"({"ids":[1],"set":{"minShippingFee":-0.01}})", "set.minShippingFee: less than 0"},
      {R"({"ids":[1],"set":{"placeholderDownPrice":-1}})", "set.placeholderDownPrice: less than 0"},
      {R"({"ids":[1],"set":{"queryIndex":1.5}})", "set.queryIndex: not a whole number"},
      {R"({"ids":[1],"set":{"queryIndex":"2"}})", "set.queryIndex: not a whole number"},
      {R"({"ids":[1],"set":{"minPrice":1},"dryRun":false})", "dryRun: unknown member (a what-if changes nothing)"},
      {R"({"ids":[1],"set":{"minPrice":1},"minPrice":1})", "minPrice: unknown member"},
      {R"([1])", "body: a JSON object is needed, not array"},
      {R"({"ids":[1],)", "body: not JSON: "},
  };
  WhatIfRoute route;
  ASSERT_TRUE(route.db.db().close());
  for (const Case& c : cases) {
    auto answer = net::parseJson(route.post(c.body).body);
    ASSERT_TRUE(answer) << c.body;
    net::JsonFields fields(*answer);
    int64_t code = 0;
    std::string message;
    ASSERT_TRUE(fields.int64("code", code) && fields.string("message", message));
    EXPECT_EQ(code, 400) << c.body << ": " << message;
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.body << ": " << message;
  }
  const std::string form = route.post("ids=1", "application/x-www-form-urlencoded").body;
  EXPECT_EQ(form.rfind(R"({"code":400,"message":"Content-Type: must be application/json)", 0), 0u) << form;
}

// The answer over ids: each id once, an unknown one reported; the failed search of book 3 is passed
// over for the listings before it, the preview's are nobody's. Book 3 gets a first price, book 1
// moves up to the floor, book 2 has nothing to go on.
TEST(WhatIfRoute, AnswersTheSummaryOverIdsAndReportsUnknownOnes) {
  WhatIfRoute route;
  EXPECT_EQ(route.post(R"({"ids":[3,1,99,2,1,99],"set":{"minPrice":25}})").body,
            R"({"code":200,"message":"success","data":{"matched":3,"withListings":2,"changed":2,"up":1,"down":0,)"
            R"("held":0,"sumBefore":19.5,"sumAfter":50,"histogram":[{"from":null,"to":-50,"count":0},)"
            R"({"from":-50,"to":-20,"count":0},{"from":-20,"to":-10,"count":0},{"from":-10,"to":-5,"count":0},)"
            R"({"from":-5,"to":0,"count":0},{"from":0,"to":0,"count":0},{"from":0,"to":5,"count":0},)"
            R"({"from":5,"to":10,"count":0},{"from":10,"to":20,"count":0},{"from":20,"to":50,"count":1},)"
            R"({"from":50,"to":null,"count":0}],"largest":[)"
            R"({"id":3,"bookName":"围城","current":null,"proposed":25,"changePercent":null,)"
            R"("why":"第1条在售低于底价, 按底价"},)"
            R"({"id":1,"bookName":"红楼梦","current":19.5,"proposed":25,"changePercent":28.21,)"
            R"("why":"第1条在售低于底价, 按底价"}],"notFound":[99]}})"
            "\n");
}

// Over a filter: the books it lists, page after page (more books than one page holds), and no
// notFound.
TEST(WhatIfRoute, AFilterTakesEveryBookItListsAcrossPages) {
  WhatIfRoute route;
  // 2,500 more priced books at 10.00, each with a listing of 20.00 + 0 that their margins make 14.50.
  route.db.sql("WITH RECURSIVE n(i) AS (SELECT 4 UNION ALL SELECT i + 1 FROM n WHERE i < 2503) "
               "INSERT INTO goods_pricing (id, isbn, book_name, out_id, user_id, query_index, placeholder_down_price, "
               "min_shipping_fee, min_price, final_price) SELECT i, 'x', 'b', 'o' || i, 'u', 1, 0.5, 5, 9.9, 10 FROM n");
  route.db.sql("INSERT INTO pricing_attempt (goods_id, preview, started_at, outcome, listings) SELECT id, 0, "
               "'2024-06-01T12:00:00.000Z', 'priced', '" + WhatIfRoute::listing(20, 0) + "' FROM goods_pricing "
               "WHERE id > 3");
  struct Case {
    const char* body;
    const char* counts;  // the data's start
  };
  const Case cases[] = {
      {R"({"filter":{"status":"priced"},"set":{"minShippingFee":6}})",
       R"({"matched":2502,"withListings":2501,"changed":2501,"up":2500,"down":1,)"},
      {R"({"filter":{},"set":{"queryIndex":1}})",
       R"({"matched":2503,"withListings":2502,"changed":2501,"up":2500,)"},
      {R"({"filter":{"q":"红楼梦"},"set":{"minPrice":0}})", R"({"matched":1,"withListings":1,"changed":0,)"},
  };
  for (const Case& c : cases) {
    const std::string body = route.post(c.body).body;
    const std::string prefix = R"({"code":200,"message":"success","data":)";
    ASSERT_EQ(body.rfind(prefix, 0), 0u) << body.substr(0, 300);
    EXPECT_EQ(body.substr(prefix.size(), std::string(c.counts).size()), c.counts) << c.body;
    EXPECT_EQ(body.find("notFound"), std::string::npos);
  }
}

}  // namespace
}  // namespace pricing::handler
