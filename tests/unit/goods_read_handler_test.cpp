/*
 * Checks the reading routes over a test database: one book with its records, the filtered and
 * sorted stock list, the newest records across the stock, and the next due time. The fixtures fill
 * the database through SQL and the repositories, hand a request built in memory straight to a
 * method of GoodsReadHandler, and compare the reply's text or its parsed members. Refusals arrive
 * with HTTP status 200 and their code in the body, so the tests look there. GoogleTest builds a
 * new fixture for each test, so record ids count from 1 and the expected ids rest on the order of
 * the inserts.
 */
#include "handler/goods_read_handler.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "database/schema.hpp"
#include "net/json_reader.hpp"
#include "support/test_db.hpp"

namespace pricing::handler {
namespace {

// Starts with no books: each test inserts what it needs, because the ids in the expected answers
// depend on what went in first.
class GoodsDetail : public ::testing::Test {
 protected:
  // The method is a parameter so that a test can send one the route refuses. The query goes in
  // raw, still percent-encoded, which makes decoding part of what is tested.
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
  // Members are built in this order and each initializer uses the ones above it: the repositories
  // need the database, the handler needs both repositories. Destruction runs the other way, so the
  // database outlives them.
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
  // SQLite reads 1e999 as infinity, so this min_price is not NULL in the table and still has to
  // come out as null.
  t.sql("INSERT INTO goods_pricing (id, isbn, min_price) VALUES (6, '1', 1e999)");
  // Most fields keep their defaults here, which shows how unset ones appear in the answer:
  // tokenId, searchUrl and price as null, durationMs and httpStatus as 0.
  model::PricingAttempt first;
  first.goodsId = 5;
  first.startedAt = "2024-06-01T11:59:00.000Z";
  first.outcome = model::outcome::kFailed;
  first.error = "查询失败，没有数据！";
  first.minPrice = std::numeric_limits<double>::infinity();  // a floor the shop cannot be told
  // Listings are stored as text but stand in the answer as JSON. Text that does not parse has to
  // become null, or it would make the whole body unreadable.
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
  // A copy under book 6 gets record id 3, newer than both of book 5's, so an answer that did not
  // filter by book would show it first.
  model::PricingAttempt otherBook = first;
  otherBook.goodsId = 6;
  for (const auto* a : {&first, &second, &otherBook}) ASSERT_TRUE(attempts.insert(*a));

  net::Response res = get("id=5");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.value("Content-Type"), "application/json");
  // Compared as whole text, so the member order, the number format (6, not 6.0) and the closing
  // newline are fixed along with the values. Record 2 stands before record 1.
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
            R"("cost":500,"searchFailure":null,"refusal":null,"keptPrice":null},{"id":1,"goodsId":5,"preview":false,"startedAt":"2024-06-01T11:59:00.000Z","durationMs":0,)"
            R"("tokenId":null,"searchUrl":null,"httpStatus":0,"outcome":"failed","error":"查询失败，没有数据！",)"
            R"("listings":null,"chosenPosition":null,"price":null,"shippingFee":null,"placeholderDownPrice":0,)"
            R"("minShippingFee":0,"minPrice":null,"total":null,"floorApplied":null,"finalPrice":null,"callback":null,)"
            R"("callbackStatus":null,"callbackError":null,"salePrice":null,"cost":null,)" R"("searchFailure":null,"refusal":null,"keptPrice":null}],"next":null}})"
            "\n");

  // A row written by another program, with NULLs where the service writes none; an infinite floor
  // has no JSON form.
  std::string other = get("id=6").body;
  // Empty text columns come out as empty strings and the two counters as 0, while the money
  // columns stay null, so an unset price cannot be taken for a price of zero.
  EXPECT_NE(other.find(R"("goods":{"id":6,"isbn":"1","bookName":"","author":"","publishing":"","outId":"",)"
                       R"("quality":"","queryIndex":0,"userId":"","price":null,"shippingFee":null,)"
                       R"("placeholderDownPrice":null,"minShippingFee":null,"minPrice":null,"finalPrice":null,)"
                       R"("failCount":0,)"),
            std::string::npos)
      << other;
  EXPECT_NE(other.find(R"("records":[{"id":3,"goodsId":6,)"), std::string::npos) << other;
}

// A final price above zero decides first: 9.5 with 4 failures is priced. With NULL or 0 the
// failure count decides: 0 gives waiting, 2 or 3 gives failing.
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
    EXPECT_NE(get("id=" + std::to_string(id)).body.find(std::string(R"("status":")") + c.want + R"("},"records":[],"next":null})"),
              std::string::npos);
  }
}

// Pages of records: at most `limit`, older ones through `before`, and never more than the answer's
// share of records in bytes, whatever the limit, with `next` to go on from.
TEST_F(GoodsDetail, RecordsArePagedByLimitBeforeAndSize) {
  t.sql("INSERT INTO goods_pricing (id, isbn) VALUES (5, '1')");
  // 80 records of about 30 KB of listings each: 2.4 MB together.
  const std::string listings = R"([{"position":1,"title":")" + std::string(30'000, 'x') + R"("}])";
  // These are the first records in the database, so their ids run from 1 to 80; the pages expected
  // below count on that.
  for (int i = 0; i < 80; ++i) {
    model::PricingAttempt a;
    a.goodsId = 5;
    a.startedAt = "2024-06-01T12:00:00.000Z";
    a.outcome = model::outcome::kPriced;
    a.listings = listings;
    ASSERT_TRUE(attempts.insert(a));
  }
  // Gives a page's record ids and its next, which stays a JSON value so that null and a number can
  // be told apart.
  auto page = [&](const std::string& query) {
    auto data = nlohmann::json::parse(get("id=5" + query).body)["data"];
    std::vector<int64_t> ids;
    for (const auto& r : data["records"]) ids.push_back(r["id"]);
    return std::make_pair(ids, data["next"]);
  };
  // The cursor is the last id on the page, and before excludes it: 80, 79 gives next 79, and
  // before=79 goes on with 78, 77. Below 3 just 2 and 1 remain, fewer than the limit of 5, so next
  // is null.
  auto [two, next] = page("&limit=2");
  EXPECT_EQ(two, (std::vector<int64_t>{80, 79}));
  EXPECT_EQ(next, 79);
  auto [older, after] = page("&limit=2&before=79");
  EXPECT_EQ(older, (std::vector<int64_t>{78, 77}));
  auto [last, end] = page("&limit=5&before=3");
  EXPECT_EQ(last, (std::vector<int64_t>{2, 1}));
  EXPECT_EQ(end, nullptr);
  // The whole default page would take 2.4 MB: it stops at the size, and says where to go on.
  const std::string whole = get("id=5").body;
  // The limit covers the records' share; the extra 64 KB leaves room for the book, the envelope
  // and a record of 30 KB that crosses the line.
  EXPECT_LT(whole.size(), kDetailRecordBytes + 64 * 1024);
  auto [first, more] = page("");
  // ASSERT rather than EXPECT, because back() on an empty vector is undefined. A page also has to
  // hold at least one record, or a caller following next could not move on.
  ASSERT_FALSE(first.empty());
  EXPECT_LT(first.size(), 80u);
  EXPECT_EQ(more, first.back());
  for (const char* bad : {"&limit=0", "&limit=x", "&before=0", "&before=-2"})
    EXPECT_EQ(nlohmann::json::parse(get(std::string("id=5") + bad).body)["code"], 400) << bad;
}

// Parameter names and the method match by exact letter case: ID=5 counts as no id at all, and the
// method get is refused. A number too large for 64 bits is answered like text that is no number,
// while one that fits but belongs to no book gives 404.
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
    // A null body in the table marks a request that has to succeed; for those just the start of
    // the answer is compared, up to the book's id.
    if (c.body) {
      EXPECT_EQ(res.body, std::string(c.body) + "\n");
    } else {
      EXPECT_EQ(res.body.rfind(R"({"code":200,"message":"success","data":{"goods":{"id":5,)", 0), 0u) << res.body;
    }
  }
  // Closing the database makes the next query fail, which is the way to reach the code 500 answer.
  // It comes last because nothing on this fixture can be read afterwards.
  ASSERT_TRUE(t.db().close());
  EXPECT_EQ(get("id=5").body, "{\"code\":500,\"message\":\"查询记录失败: sql: database is closed\"}\n");
}

}  // namespace
namespace {

// The stock list over five books: 1 priced (with a record), 2 waiting, 3 failing, 4 priced at 0
// (waiting: the cycle prices it again), 5 waiting with a Chinese title.
class GoodsList : public ::testing::Test {
 protected:
  // The setup is in SetUp and not in a constructor because ASSERT_TRUE returns from the function
  // it stands in, which a constructor does not allow. Just book 1 gets a record, which leaves the
  // others to show a null lastRecord.
  void SetUp() override {
    t.sql("INSERT INTO goods_pricing (id, isbn, book_name, out_id, fail_count, final_price) VALUES "
          "(1, '978-1', 'Alpha', 'A1', 0, 12.5), (2, '978-2', 'Beta', 'A2', 0, NULL), "
          "(3, '978-3', 'Gamma', 'A3', 2, NULL), (4, '978-4', 'Delta', 'A4', 0, 0), "
          "(5, '978-5', '红楼梦', 'A5', 0, NULL)");
    model::PricingAttempt a;
    a.goodsId = 1;
    a.startedAt = "2024-06-01T12:00:00.250Z";
    a.outcome = model::outcome::kPriced;
    a.finalPrice = 12.5;
    a.callback = model::callback::kSent;
    ASSERT_TRUE(attempts.insert(a));
  }
  // The answer's item ids, `next` (0 for null) and `total`; or the error message for code 400.
  struct Page {
    std::vector<int64_t> ids;
    int64_t next = 0;
    int64_t total = 0;
    std::string error;
  };
  // Reads the reply through net::JsonFields, which fills the variable it is given. A null member
  // leaves the variable at its default, so a null next stays 0 in the Page.
  Page list(const std::string& rawQuery) {
    net::Request req;
    req.method = "GET";
    req.path = "/api/goods/list";
    req.rawQuery = rawQuery;
    net::Response res;
    handler.goodsList(req, res);
    last = res.body;
    Page page;
    auto parsed = net::parseJson(res.body);
    // EXPECT, since ASSERT works just in functions that return void; the return below it keeps a
    // failed parse from being dereferenced.
    EXPECT_TRUE(parsed) << res.body;
    if (!parsed) return page;
    net::JsonFields root(*parsed);
    int64_t code = 0;
    (void)root.int64("code", code);
    // An error reply carries a code and a message but no data, so data and items may be read only
    // after this check.
    if (code != 200) {
      (void)root.string("message", page.error);
      return page;
    }
    const net::JsonValue* data = root.value("data");
    net::JsonFields d(*data);
    for (const auto& item : d.value("items")->items) {
      int64_t id = 0;
      (void)net::JsonFields(item).int64("id", id);
      page.ids.push_back(id);
    }
    (void)d.int64("next", page.next);
    (void)d.int64("total", page.total);
    return page;
  }
  testing::TestDatabase t;
  repository::GoodsRepository goods{t.db()};
  repository::AttemptRepository attempts{t.db()};
  GoodsReadHandler handler{goods, attempts};
  std::string last;  // the last answer's body
};

TEST_F(GoodsList, FiltersSearchAndKeysetPages) {
  struct Case {
    const char* query;
    std::vector<int64_t> ids;
    int64_t next, total;
  };
  // With limit=2 the five books come as 5, 4 (next 4), then 3, 2 (next 2), then 1 with no next.
  // The total counts the whole filter, not what is left: waiting after 5 lists 4, 3, 2 and still
  // says 4. Waiting takes in the failing book 3 and book 4 with its price of 0. LPH finds book 1
  // through the middle of Alpha, in either letter case.
  const Case cases[] = {
      {"", {5, 4, 3, 2, 1}, 0, 5},
      {"status=all", {5, 4, 3, 2, 1}, 0, 5},
      {"status=priced", {1}, 0, 1},
      {"status=waiting", {5, 4, 3, 2}, 0, 4},
      {"status=failing", {3}, 0, 1},
      {"limit=2", {5, 4}, 4, 5},
      {"limit=2&after=4", {3, 2}, 2, 5},
      {"limit=2&after=2", {1}, 0, 5},
      {"status=waiting&limit=3&after=5", {4, 3, 2}, 0, 4},
      {"q=%E6%A5%BC", {5}, 0, 1},  // 楼, inside the title
      {"q=A3", {3}, 0, 1},         // out_id, whole
      {"q=978-1", {1}, 0, 1},      // isbn, whole
      {"q=978", {5, 4, 3, 2, 1}, 0, 5},  // a part of the ISBNs
      {"q=a3", {3}, 0, 1},               // out_id, in either letter case
      {"q=LPH&status=priced", {1}, 0, 1},
      {"q=%25", {}, 0, 0},         // "%" is text, not a pattern
      {"q=lph&status=priced", {1}, 0, 1},
      {"q=lph&status=waiting", {}, 0, 0},
  };
  for (const Case& c : cases) {
    Page p = list(c.query);
    // A refusal also leaves ids empty, so the error is checked to tell it from a page that is
    // rightly empty, such as q=%25.
    EXPECT_EQ(p.error, "") << c.query;
    EXPECT_EQ(p.ids, c.ids) << c.query << "\n" << last;
    EXPECT_EQ(p.next, c.next) << c.query;
    EXPECT_EQ(p.total, c.total) << c.query;
  }
}

// The counts without a search are remembered between pages: every write, the service's own or
// another program's, must still show in the next page's total.
TEST_F(GoodsList, TotalsFollowEveryWrite) {
  // Failing is counted inside waiting, not beside it: the five books give 4 waiting, 1 priced and
  // 1 failing, so waiting and priced together make up the total.
  auto totals = [&] {
    return std::array<int64_t, 4>{list("status=all").total, list("status=waiting").total,
                                  list("status=priced").total, list("status=failing").total};
  };
  using T = std::array<int64_t, 4>;
  EXPECT_EQ(totals(), (T{5, 4, 1, 1}));
  // Asked again with no write in between, so that counts kept from the first round have to give
  // the same numbers.
  EXPECT_EQ(totals(), (T{5, 4, 1, 1}));
  // Book 2 gets a final price and moves from waiting to priced: 4 and 1 become 3 and 2.
  ASSERT_TRUE(goods.UpdatePrice(2, 10, 5, 15));
  EXPECT_EQ(totals(), (T{5, 3, 2, 1}));
  // Book 5 stays unpriced, so its first failure raises failing to 2 and leaves waiting at 3.
  ASSERT_TRUE(goods.MarkFailed(5));
  EXPECT_EQ(totals(), (T{5, 3, 2, 2}));
  // From here the writes go past the repository straight to the table, so counts refreshed just by
  // the repository's own methods would be stale.
  t.sql("INSERT INTO goods_pricing (isbn, fail_count) VALUES ('978-6', 3)");
  EXPECT_EQ(totals(), (T{6, 4, 2, 3}));
  // A price set to 0 makes book 1 waiting again: waiting goes from 4 to 5 and priced from 2 to 1.
  // The number of rows stays at 6, so watching that alone would miss this write.
  t.sql("UPDATE goods_pricing SET final_price = 0 WHERE id = 1");
  EXPECT_EQ(totals(), (T{6, 5, 1, 3}));
  // Book 2 was priced and book 3 was waiting and failing, so one delete moves all four counts: 6,
  // 5, 1, 3 become 4, 4, 0, 2.
  t.sql("DELETE FROM goods_pricing WHERE id IN (2, 3)");
  EXPECT_EQ(totals(), (T{4, 4, 0, 2}));
}

// The match spans the whole lastRecord object, which shows that the list gives a short form
// without the record's id and listings. A book with no record has null there, not an empty object.
TEST_F(GoodsList, ItemsCarryStatusAndTheirLastRecord) {
  list("status=priced");
  EXPECT_NE(last.find("\"status\":\"priced\",\"lastRecord\":{\"startedAt\":\"2024-06-01T12:00:00.250Z\","
                      "\"outcome\":\"priced\",\"finalPrice\":12.5,\"error\":null,\"callback\":\"sent\","
                      "\"searchFailure\":null,\"refusal\":null,\"keptPrice\":null}}"),
            std::string::npos)
      << last;
  list("q=A2");
  EXPECT_NE(last.find("\"status\":\"waiting\",\"lastRecord\":null}"), std::string::npos) << last;
}

// A limit of 501 is refused here, unlike in the list of newest records, where a limit above the
// maximum is lowered to it.
TEST_F(GoodsList, BadParametersNameThemselves) {
  const std::pair<const char*, const char*> cases[] = {
      {"status=done", "status: one of waiting, priced, failing, held, paused, all"},
      {"limit=0", "limit: a number from 1 to 500"},
      {"limit=501", "limit: a number from 1 to 500"},
      {"limit=ten", "limit: a number from 1 to 500"},
      {"after=0", "after: not a goods id (use the list's \"next\")"},
      {"after=x", "after: not a goods id (use the list's \"next\")"},
  };
  for (const auto& [query, want] : cases) EXPECT_EQ(list(query).error, want) << query;
}

}  // namespace
namespace {

// The stock against the market, five books (id: final price, failures, when updated):
//   1: 20.00, 0, 06-01; listings 15 + 3 (followed) and 12 + none; the shop has the price
//   2:  9.90, 1, 06-03; listing 11 + 2; the shop's answer failed
//   3: none,  4, 06-02; no record
//   4: 30.00, 0, 05-01; a price queued, then a newer one sent; the older one noted replaced late
//   5: 25.00, 0, 06-04; listing 20 + 0; a price sent, then a newer one queued and not yet sent
class StockGlance : public ::testing::Test {
 protected:
  void SetUp() override {
    t.sql("INSERT INTO goods_pricing (id, isbn, book_name, author, out_id, fail_count, final_price) VALUES "
          "(1, '9787020002207', 'Harry Potter', 'Rowling', 'SH-1', 0, 20), (2, '9787530212004', 'Beta', '', 'SH-2', 1, 9.9), "
          "(3, '9787101003048', 'Gamma', '', 'SH-3', 4, NULL), (4, '9780000000004', 'Delta', '', 'SH-4', 0, 30), "
          "(5, '9780000000005', '红楼梦', '曹雪芹', 'SH-5', 0, 25)");
    // The followed listing and the lowest one differ on purpose: the first costs 15 + 3 = 18, the
    // second 12 with no fee given, which counts as 12. The lowest is therefore the second in the
    // list.
    record(1, R"([{"position":1,"price":15,"shippingFee":3},{"position":2,"price":12,"shippingFee":null}])", 15, 3,
           model::callback::kSent);
    record(2, R"([{"position":1,"price":11,"shippingFee":2}])", 11, 2, model::callback::kFailed);
    // The note on the older record is written after the newer price was sent. The shop's state has
    // to come from the newer record and not from the latest note, so book 4 stays sent.
    const int64_t older = record(4, "[]", std::nullopt, std::nullopt, model::callback::kPending);
    record(4, "[]", std::nullopt, std::nullopt, model::callback::kSent);
    ASSERT_TRUE(attempts.noteCallback(older, model::callback::kReplaced, std::nullopt, ""));
    record(5, R"([{"position":1,"price":20,"shippingFee":0}])", 20, 0, model::callback::kSent);
    const int64_t queued = record(5, "[]", std::nullopt, std::nullopt, model::callback::kPending);
    // The id just below queued is the book's earlier record, inserted right before it. Marking
    // that one failed must not hide the price still in the queue, so book 5 stays pending.
    ASSERT_TRUE(attempts.noteCallback(queued - 1, model::callback::kFailed, std::nullopt, ""));  // stale
    // A failed search keeps the figures of the last one that found listings.
    model::PricingAttempt failed;
    // This becomes book 1's newest record, with neither listings nor a callback. Reading just the
    // newest record would lose the 12, the 18 and the sent state of the one before it.
    failed.goodsId = 1;
    failed.startedAt = "2024-06-05T00:00:00.000Z";
    failed.outcome = model::outcome::kFailed;
    failed.searchFailure = model::search_failure::kNoListing;
    ASSERT_TRUE(attempts.insert(failed));
    // Set by hand at the end, so that the sorts by update time and the due cutoff work on known
    // times. From oldest to newest the books are 4, 1, 3, 2, 5, which no order by id could give by
    // chance.
    t.sql("UPDATE goods_pricing SET updated_at = CASE id WHEN 1 THEN '2024-06-01 10:00:00' "
          "WHEN 2 THEN '2024-06-03 10:00:00' WHEN 3 THEN '2024-06-02 10:00:00' WHEN 4 THEN '2024-05-01 10:00:00' "
          "ELSE '2024-06-04 10:00:00' END");
  }
  // Returns the new record's id, which SetUp needs to note a callback on it later. A failed insert
  // is reported here and gives 0.
  int64_t record(int64_t goodsId, const std::string& listings, std::optional<double> price,
                 std::optional<double> shipping, const char* callback) {
    model::PricingAttempt a;
    a.goodsId = goodsId;
    a.startedAt = "2024-06-01T12:00:00.250Z";
    a.outcome = model::outcome::kPriced;
    a.listings = listings;
    a.price = price;
    a.shippingFee = shipping;
    a.callback = callback;
    auto id = attempts.insert(a);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }
  // The item ids of a list answer, or the error message.
  std::vector<int64_t> ids(const std::string& rawQuery) {
    net::Request req;
    req.method = "GET";
    req.path = "/api/goods/list";
    req.rawQuery = rawQuery;
    net::Response res;
    handler.goodsList(req, res);
    answer = nlohmann::json::parse(res.body);
    std::vector<int64_t> out;
    // No goods id is -1, so a refusal cannot pass for an empty page; its message stays readable in
    // answer.
    if (answer["code"] != 200) return {-1};
    for (const auto& item : answer["data"]["items"]) out.push_back(item["id"].get<int64_t>());
    return out;
  }
  testing::TestDatabase t;
  repository::GoodsRepository goods{t.db()};
  repository::AttemptRepository attempts{t.db()};
  GoodsReadHandler handler{goods, attempts};
  nlohmann::json answer;  // the last answer
};

// Each item carries its book against the market and the shop, from the newest records that said.
TEST_F(StockGlance, ItemsCarryTheLowestListingTheGapAndTheShopsState) {
  ASSERT_EQ(ids(""), (std::vector<int64_t>{5, 4, 3, 2, 1}));
  struct Want {
    nlohmann::json lowest, followed, gap, sync;
  };
  // The gap is the final price minus the lowest listing: 20 - 12 = 8, 9.9 - 13 = -3.1, 25 - 20 =
  // 5. Book 4 has a price but its listings are empty, so it has no gap. In doubles 9.9 - 13 is not
  // exactly -3.1, so the answer has to carry the difference rounded.
  const std::map<int64_t, Want> want = {
      {1, {12, 18, 8, "sent"}},
      {2, {13, 13, -3.1, "failed"}},
      {3, {nullptr, nullptr, nullptr, nullptr}},
      {4, {nullptr, nullptr, nullptr, "sent"}},
      {5, {20, 20, 5, "pending"}},
  };
  for (const auto& item : answer["data"]["items"]) {
    const Want& w = want.at(item["id"].get<int64_t>());
    SCOPED_TRACE(item.dump());
    EXPECT_EQ(item["lowestListing"], w.lowest);
    EXPECT_EQ(item["followedListing"], w.followed);
    EXPECT_EQ(item["gap"], w.gap);
    EXPECT_EQ(item["shopSync"], w.sync);
  }
  // Asked with contains, because operator[] would give null both for an absent member and for one
  // that is null.
  EXPECT_FALSE(answer["data"].contains("nextOffset"));
}

TEST_F(StockGlance, SortsPagesAndFilters) {
  struct Case {
    std::string query;
    std::vector<int64_t> ids;
    nlohmann::json nextOffset;
  };
  // Priced books by price are 2, 1, 5, 4. A limit of 2 gives 2, 1 with nextOffset 2; offset=2
  // gives 5, 4 and null, since nothing follows; offset=9 lies past the end and gives an empty
  // page, not an error. Book 3 has no price and stands last in both directions. Equal failure
  // counts fall back to the higher id first: 5, 4, 1.
  const Case cases[] = {
      // Books without the figure come last, newest first; ties newest first.
      {"sort=price", {2, 1, 5, 4, 3}, nullptr},
      {"sort=-price", {4, 5, 1, 2, 3}, nullptr},
      {"sort=gap", {2, 5, 1, 4, 3}, nullptr},
      {"sort=-gap", {1, 5, 2, 4, 3}, nullptr},
      {"sort=updated", {4, 1, 3, 2, 5}, nullptr},
      {"sort=-updated", {5, 2, 3, 1, 4}, nullptr},
      {"sort=failures", {5, 4, 1, 2, 3}, nullptr},
      {"sort=-failures", {3, 2, 5, 4, 1}, nullptr},
      {"sort=price&status=priced&limit=2", {2, 1}, 2},
      {"sort=price&status=priced&limit=2&offset=2", {5, 4}, nullptr},
      {"sort=price&status=priced&limit=2&offset=9", {}, nullptr},
      {"sort=-price&q=sh-", {4, 5, 1, 2, 3}, nullptr},
      {"sort=-price&q=ROWLING", {1}, nullptr},
      {"sort=price&q=9787", {2, 1, 3}, nullptr},
      {"sort=price&q=sh", {2, 1, 5, 4, 3}, nullptr},  // shorter than the index's runs
      // The shop has not got the current price: a failure, a price still queued; not a stale note.
      {"status=unsynced", {5, 2}, nullptr},
      {"status=unsynced&sort=gap", {2, 5}, nullptr},
      {"status=unsynced&q=beta", {2}, nullptr},
      // Without repricing no book is ever due.
      {"status=due", {}, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids(c.query), c.ids) << c.query << "\n" << answer.dump();
    // An id does not say where a page ended in an order by price or gap, so sorted lists go on by
    // offset and their next stays null.
    if (c.query.find("sort=") != std::string::npos) {
      EXPECT_EQ(answer["data"]["nextOffset"], c.nextOffset) << c.query;
      EXPECT_EQ(answer["data"]["next"], nullptr) << c.query;
    }
  }
  // Asked once more because answer now holds the reply to the table's last case, and the total of
  // this filter is wanted.
  EXPECT_EQ(ids("status=unsynced"), (std::vector<int64_t>{5, 2}));
  EXPECT_EQ(answer["data"]["total"], 2);
}

// Due for repricing: priced, not paused, the price older than the repricing's cutoff.
TEST_F(StockGlance, DueBooksAreThePricedOnesOlderThanTheCutoff) {
  std::optional<std::string> cutoff = "2024-06-02 00:00:00";
  // The lambda captures cutoff by reference, so the assignments below change what the next request
  // sees without registering it again.
  goods.dueFrom([&] { return cutoff; });
  // Books 4 and 1 were updated before June 2, books 2 and 5 after it, and book 3 has no price to
  // renew.
  EXPECT_EQ(ids("status=due"), (std::vector<int64_t>{4, 1}));
  EXPECT_EQ(answer["data"]["total"], 2);
  EXPECT_EQ(ids("status=due&sort=-updated"), (std::vector<int64_t>{1, 4}));
  t.sql("INSERT INTO goods_paused (goods_id) VALUES (4)");
  EXPECT_EQ(ids("status=due"), (std::vector<int64_t>{1}));
  cutoff = "2024-06-10 00:00:00";  // read anew at each request
  // The later cutoff lets books 2 and 5 in. Book 4 is older still but paused, and book 3 stays out
  // for want of a price.
  EXPECT_EQ(ids("status=due"), (std::vector<int64_t>{5, 2, 1}));
  EXPECT_EQ(answer["data"]["total"], 3);
  cutoff = "2024-06-10' OR '1";  // a quote stays inside the text
  EXPECT_EQ(ids("status=due"), (std::vector<int64_t>{5, 2, 1}));
}

// A paging parameter that belongs to the other order is refused rather than ignored: after goes
// with the newest-first list, offset with a sorted one.
TEST_F(StockGlance, BadSortParametersNameThemselves) {
  const std::pair<const char*, const char*> cases[] = {
      {"sort=title", "sort: one of price, gap, updated, failures (a leading - sorts high to low)"},
      {"sort=--price", "sort: one of price, gap, updated, failures (a leading - sorts high to low)"},
      {"sort=price&after=3", "after: pages of a sorted list go by offset (use the list's \"nextOffset\")"},
      {"offset=2", "offset: only with sort (pages of the newest first go by after)"},
      {"sort=price&offset=-1", "offset: a whole number from 0"},
  };
  for (const auto& [query, want] : cases) {
    EXPECT_EQ(ids(query), std::vector<int64_t>{-1}) << query;
    EXPECT_EQ(answer["message"], want) << query;
  }
}

// Records across the stock: books 1 (红楼梦), 2 (a 201-character title), 3 (exactly 200), 4 (deleted
// after its record was written) and 5 (no title); two previews among them.
class NewestRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string longTitle;
    for (int i = 0; i < 201; ++i) longTitle += "书";
    // Each 书 takes three bytes in UTF-8, so substr(3) drops exactly one character and leaves 200
    // of the 201. The two titles stand on either side of the cut.
    t.sql("INSERT INTO goods_pricing (id, isbn, book_name) VALUES (1, '978-1', '红楼梦'), (2, '978-2', '" + longTitle +
          "'), (3, '978-3', '" + longTitle.substr(3) + "'), (4, '978-4', 'Gone'), (5, '978-5', NULL)");
    // Record ids 1 to 9: 1 book 1, 2 a preview, 3 book 2, 4 book 4, 5 book 3, 6 book 1, 7 a preview,
    // 8 book 5, 9 book 1.
    for (std::optional<int64_t> goodsId : {std::optional<int64_t>(1), std::optional<int64_t>(), std::optional<int64_t>(2),
                                           std::optional<int64_t>(4), std::optional<int64_t>(3), std::optional<int64_t>(1),
                                           std::optional<int64_t>(), std::optional<int64_t>(5), std::optional<int64_t>(1)}) {
      model::PricingAttempt a;
      a.goodsId = goodsId;
      // A record without a goods id is written as a preview, so the two empty entries in the list
      // become records 2 and 7.
      a.preview = !goodsId;
      a.startedAt = "2024-06-01T12:00:00.250Z";
      a.outcome = model::outcome::kPriced;
      a.finalPrice = 12.5;
      a.listings = R"([{"position":1,"title":"A"}])";
      ASSERT_TRUE(attempts.insert(a));
    }
    // Deleted after the loop so that record 4 outlives its book and has no title left to find.
    t.sql("DELETE FROM goods_pricing WHERE id = 4");
  }
  net::Response get(const std::string& rawQuery) {
    net::Request req;
    req.method = "GET";
    req.path = "/api/records";
    req.rawQuery = rawQuery;
    net::Response res;
    handler.newestRecords(req, res);
    return res;
  }
  nlohmann::json data(const std::string& rawQuery) {
    auto reply = nlohmann::json::parse(get(rawQuery).body);
    EXPECT_EQ(reply["code"], 200) << reply;
    return reply["data"];
  }
  static std::vector<int64_t> ids(const nlohmann::json& d) {
    std::vector<int64_t> out;
    for (const auto& item : d["items"]) out.push_back(item["id"].get<int64_t>());
    return out;
  }
  testing::TestDatabase t;
  repository::GoodsRepository goods{t.db()};
  repository::AttemptRepository attempts{t.db()};
  GoodsReadHandler handler{goods, attempts};
};

TEST_F(NewestRecords, NewestFirstWithoutPreviewsPagedByAfterAndBefore) {
  struct Case {
    const char* query;
    std::vector<int64_t> ids;
    int64_t next;  // 0: null
  };
  // The cursor is given just when more records remain. Between 4 and 8 lie 6, 5 and the preview 7,
  // so a limit of 2 is filled and next is still null. With after=4 and limit=2 the page holds the
  // newest two, 9 and 8, not the two nearest to 4; adding before=8 then brings 6 and 5. Previews
  // are skipped without using up the limit.
  const Case cases[] = {
      {"", {9, 8, 6, 5, 4, 3, 1}, 0},
      {"limit=&after=&before=", {9, 8, 6, 5, 4, 3, 1}, 0},  // empty counts as absent
      {"limit=3", {9, 8, 6}, 6},
      {"limit=3&before=6", {5, 4, 3}, 3},
      {"limit=3&before=3", {1}, 0},
      {"before=1", {}, 0},
      {"after=4", {9, 8, 6, 5}, 0},  // what came since record 4
      {"after=4&limit=2", {9, 8}, 8},
      {"after=4&before=8&limit=2", {6, 5}, 0},
      {"after=5&before=6", {}, 0},
      {"after=9", {}, 0},
      {"after=0&limit=1", {9}, 9},
      {"limit=1&limit=5", {9}, 9},  // the first value counts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto d = data(c.query);
    EXPECT_EQ(ids(d), c.ids) << d;
    if (c.next)
      EXPECT_EQ(d["next"], c.next);
    else
      EXPECT_TRUE(d["next"].is_null()) << d;
  }
}

// Each item is the record exactly as the book's detail gives it, with its book's title beside it:
// cut for a list on a character boundary, null for a book deleted since.
TEST_F(NewestRecords, ItemsAreTheDetailsRecordsWithTheTitle) {
  auto items = data("")["items"];
  // Nine records less the two previews.
  ASSERT_EQ(items.size(), 7u) << items;
  std::map<int64_t, nlohmann::json> byId;
  for (const auto& item : items) byId[item["id"].get<int64_t>()] = item;

  net::Request req;
  req.method = "GET";
  req.rawQuery = "id=1";
  net::Response res;
  handler.goodsDetail(req, res);
  const auto detailRecords = nlohmann::json::parse(res.body)["data"]["records"];
  // Book 1 has records 1, 6 and 9, and the list has to hold each of them.
  ASSERT_EQ(detailRecords.size(), 3u);
  for (const auto& record : detailRecords) {
    auto item = byId.at(record["id"].get<int64_t>());
    EXPECT_EQ(item["bookName"], "红楼梦");
    item.erase("bookName");
    // The title is taken off first because the detail's records do not carry it. Objects in
    // nlohmann::json compare without regard to member order, so the order needs the look at the
    // raw text below.
    EXPECT_EQ(item, record);
  }
  // Member order too: the detail's members, then the title.
  const std::string body = get("limit=1").body;
  EXPECT_NE(body.find(R"("salePrice":null,"cost":null,"searchFailure":null,"refusal":null,"keptPrice":null,"bookName":"红楼梦"}],"next":9})"), std::string::npos) << body;

  std::string cut;
  for (int i = 0; i < 200; ++i) cut += "书";
  EXPECT_EQ(byId.at(3)["bookName"], cut + "…");  // 201 characters
  EXPECT_EQ(byId.at(5)["bookName"], cut);        // exactly 200: whole
  EXPECT_TRUE(byId.at(4)["bookName"].is_null());
  EXPECT_EQ(byId.at(4)["goodsId"], 4);
  EXPECT_EQ(byId.at(8)["bookName"], "");  // a row without a title is still there
}

TEST_F(NewestRecords, LimitDefaultsTo20AndStopsAt200) {
  // 250 more records of book 1 (ids 10 to 259).
  t.sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
        "INSERT INTO pricing_attempt (goods_id, started_at, outcome, placeholder_down_price, min_shipping_fee, min_price) "
        "SELECT 1, '2024-06-01T12:00:00.000Z', 'failed', 0, 0, 0 "
        "FROM n");
  auto d = data("");
  // The newest id is 259, so the default page runs from 259 to 240 and next is 240. A limit of
  // 1000 is taken as 200 and runs from 259 to 60.
  EXPECT_EQ(d["items"].size(), 20u);
  EXPECT_EQ(d["items"][0]["id"], 259);
  EXPECT_EQ(d["next"], 240);
  d = data("limit=1000");
  EXPECT_EQ(d["items"].size(), 200u);
  EXPECT_EQ(d["next"], 60);
  d = data("limit=200&before=60");
  EXPECT_EQ(d["items"].size(), 57u);  // 59 to 10, then 9, 8, 6, 5, 4, 3, 1
  EXPECT_TRUE(d["next"].is_null());
}

// The lower bounds differ: after takes 0, which leaves out no record, while before starts at 1,
// since no record id lies below 0 or 1 and 0 can be no cursor from a page.
TEST_F(NewestRecords, BadParametersNameThemselves) {
  const std::pair<const char*, const char*> cases[] = {
      {"limit=0", "limit: a whole number from 1 (more than 200 gives 200)"},
      {"limit=-3", "limit: a whole number from 1 (more than 200 gives 200)"},
      {"limit=ten", "limit: a whole number from 1 (more than 200 gives 200)"},
      {"limit=2.5", "limit: a whole number from 1 (more than 200 gives 200)"},
      {"limit=99999999999999999999", "limit: a whole number from 1 (more than 200 gives 200)"},
      {"after=-1", "after: not a record id (a whole number from 0)"},
      {"after=x", "after: not a record id (a whole number from 0)"},
      {"before=0", "before: not a record id (a whole number from 1)"},
      {"before=5x", "before: not a record id (a whole number from 1)"},
  };
  for (const auto& [query, want] : cases) {
    net::Response res = get(query);
    EXPECT_EQ(res.status, 200) << query;
    EXPECT_EQ(res.body, std::string(R"({"code":400,"message":")") + want + "\"}\n") << query;
  }
  ASSERT_TRUE(t.db().close());
  EXPECT_EQ(get("").body.rfind(R"({"code":500,"message":"查询定价记录失败: )", 0), 0u) << get("").body;
}

}  // namespace
}  // namespace pricing::handler

namespace pricing::handler {
namespace {

// With reprice_adaptive the detail and each list item say when the book is next due; a waiting
// book is due at no time of its own. Without it the answers keep their members as they were.
TEST(NextDue, DetailAndListSayWhenAPricedBookIsNextDue) {
  testing::TestDatabase t;
  repository::GoodsRepository goods{t.db()};
  repository::AttemptRepository attempts{t.db()};
  repository::RepriceDueRepository dues{t.db()};
  t.sql("INSERT INTO goods_pricing (id, isbn, final_price) VALUES (1, 'a', 12.5), (2, 'b', NULL)");
  ASSERT_TRUE(t.db().execScript(database::adaptiveRepriceSchema(24)));
  ASSERT_TRUE(dues.setDue(1, "2024-06-02 06:00:00", 1));
  ASSERT_TRUE(dues.setDue(2, "2024-06-02 07:00:00", 0));  // priced once, waiting again
  // Takes the route as a pointer to a const member function, so one helper can call both routes on
  // both handlers.
  auto call = [](const GoodsReadHandler& h, void (GoodsReadHandler::*route)(const net::Request&, net::Response&) const,
                 const std::string& query) {
    net::Request req;
    req.method = "GET";
    req.rawQuery = query;
    net::Response res;
    (h.*route)(req, res);
    return nlohmann::json::parse(res.body)["data"];
  };
  // The third argument is what adds nextDueAt to the answers; the handler built without it further
  // down reads the same database.
  const GoodsReadHandler adaptive{goods, attempts, &dues};
  auto items = call(adaptive, &GoodsReadHandler::goodsList, "")["items"];
  ASSERT_EQ(items.size(), 2u);
  // The list is newest first, so the first item is book 2. It has a due time stored but no final
  // price, and so it shows null.
  EXPECT_EQ(items[0]["nextDueAt"], nullptr) << items;
  EXPECT_EQ(items[1]["nextDueAt"], "2024-06-02 06:00:00") << items;
  EXPECT_EQ(call(adaptive, &GoodsReadHandler::goodsDetail, "id=1")["goods"]["nextDueAt"], "2024-06-02 06:00:00");
  EXPECT_EQ(call(adaptive, &GoodsReadHandler::goodsDetail, "id=2")["goods"]["nextDueAt"], nullptr);

  const GoodsReadHandler plain{goods, attempts};
  // Without the due repository the member has to be absent, not null. Book 1 is the one asked
  // about because its due time is stored and would show if the table were read.
  EXPECT_FALSE(call(plain, &GoodsReadHandler::goodsList, "")["items"][1].contains("nextDueAt"));
  EXPECT_FALSE(call(plain, &GoodsReadHandler::goodsDetail, "id=1")["goods"].contains("nextDueAt"));
}

}  // namespace
}  // namespace pricing::handler
