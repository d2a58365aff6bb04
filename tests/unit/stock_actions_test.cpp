/*
 * Runs the stock actions (pause, resume, delete, update, requeue) through GoodsActionHandler
 * against a test database and compares the JSON replies, the log lines and the rows left behind.
 * The fixture fills a database with five books for each test, and call() hands a JSON body
 * straight to a handler method, with no server between. GoodsRepository works on the same
 * database, so the tests can ask it which book would be priced next after an action. Where nothing
 * may change, snapshot() is taken before and after and the two texts are compared.
 */
#include "repository/stock_actions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "database/schema.hpp"
#include "handler/goods_action_handler.hpp"
#include "handler/goods_read_handler.hpp"
#include "repository/goods_repository.hpp"
#include "support/log_capture.hpp"
#include "support/sqlite_peek.hpp"
#include "support/test_db.hpp"

namespace pricing::handler {
namespace {

using Method = void (GoodsActionHandler::*)(const net::Request&, net::Response&) const;

// A stock of five books: 1 and 2 priced (1 with two records), 3 waiting, 4 failing, 5 priced with
// the title "红楼梦"; book 1 also has a queued callback and a held proposal.
class StockActionsTest : public ::testing::Test {
 protected:
  StockActionsTest() : goods_(db_.db()), actions_(db_.db()), handler_(goods_, actions_) {
    // The updated_at values are one second apart in id order, so "oldest price" and "newest first"
    // each have one right answer. Books 3 and 4 have no final_price; only the fail_count of 2 sets
    // 4 apart from 3.
    db_.sql(
        "INSERT INTO goods_pricing (id, isbn, book_name, author, publishing, out_id, quality, query_index, user_id, "
        "price, shipping_fee, fail_count, placeholder_down_price, min_shipping_fee, min_price, final_price, updated_at) "
        "VALUES (1, '978001', '西游记', '', '', 'A1', '', 1, 'u1', 10, 2, 0, 0, 5, 9.9, 12.5, '2026-01-01 00:00:00'),"
        "(2, '978002', '水浒传', '', '', 'A2', '', 1, 'u1', 20, 2, 0, 0, 5, 9.9, 22.5, '2026-01-01 00:00:01'),"
        "(3, '978003', '三国演义', '', '', 'A3', '', 1, 'u1', NULL, NULL, 0, 0, 5, 9.9, NULL, '2026-01-01 00:00:02'),"
        "(4, '978004', '聊斋志异', '', '', 'A4', '', 1, 'u1', NULL, NULL, 2, 0, 5, 9.9, NULL, '2026-01-01 00:00:03'),"
        "(5, '978005', '红楼梦', '', '', 'A5', '', 1, 'u1', 30, 2, 0, 0, 5, 9.9, 32.5, '2026-01-01 00:00:04')");
    // Book 2 gets a record as well, so that a delete of book 1 that took too much would show.
    db_.sql("INSERT INTO pricing_attempt (goods_id, started_at, outcome) VALUES (1, '2026-01-01T00:00:00.000Z', "
            "'priced'), (1, '2026-01-01T00:01:00.000Z', 'priced'), (2, '2026-01-01T00:02:00.000Z', 'priced')");
  }

  // The method comes in as a member pointer, which lets one table of cases cover several actions.
  net::Response call(Method method, const std::string& body) {
    net::Request req;
    req.method = "POST";
    req.headers.add("Content-Type", "application/json");
    req.body = body;
    net::Response res;
    (handler_.*method)(req, res);
    return res;
  }

  // Every row that an action may touch, as one text: equal before and after means nothing changed.
  std::string snapshot() {
    // In SQLite, joining text with a NULL gives NULL, and group_concat gives NULL over no rows.
    // Without the IFNULL calls the unpriced books 3 and 4 would drop out of the text, and an empty
    // goods_requeue or goods_paused would turn the whole snapshot into NULL, so that two different
    // states could compare equal.
    return testing::firstRow(
        db_.path(),
        "SELECT (SELECT group_concat(id || ':' || isbn || ':' || book_name || ':' || out_id || ':' || user_id || ':' "
        "|| query_index || ':' || min_price || ':' || min_shipping_fee || ':' || placeholder_down_price || ':' || "
        "IFNULL(final_price, '-'), ';') FROM goods_pricing) || '|' || "
        "(SELECT COUNT(*) FROM pricing_attempt) || '|' || "
        "(SELECT IFNULL(group_concat(goods_id), '') FROM goods_requeue) || '|' || "
        "(SELECT IFNULL(group_concat(goods_id), '') FROM goods_paused)");
  }

  // Members are built in the order declared here, whatever the initializer list says: the database
  // must come first, then the two objects that use it, then the handler that takes both.
  testing::TestDatabase db_;
  repository::GoodsRepository goods_;
  repository::StockActions actions_;
  GoodsActionHandler handler_;
};

// Bad bodies are answered with the member they name, and nothing changes.
TEST_F(StockActionsTest, BadBodiesNameTheMemberAndChangeNothing) {
  struct Case {
    Method method;
    const char* body;
    const char* message;
  };
  // Positions in the messages count from 0, so ids[1] is the second id given. Names are matched
  // exactly: min_price is refused where minPrice is known, and a member that one action takes,
  // such as minPrice for Update, is unknown to Delete.
  const Case cases[] = {
      {&GoodsActionHandler::Pause, R"({})", "ids: missing (or a filter)"},
      {&GoodsActionHandler::Pause, R"({"ids":[]})", "ids: 1 to 100000 ids, 0 given"},
      {&GoodsActionHandler::Pause, R"({"ids":[1,"2"]})", "ids[1]: not a goods id: string"},
      {&GoodsActionHandler::Pause, R"({"ids":[1,0]})", "ids[1]: not a goods id: 0"},
      {&GoodsActionHandler::Pause, R"({"ids":[1.5]})", "ids[0]: not a goods id: 1.5"},
      {&GoodsActionHandler::Pause, R"({"ids":1})", "ids: an array of goods ids is needed"},
      {&GoodsActionHandler::Resume, R"({"ids":[1],"filter":{}})", "ids: give either ids or filter, not both"},
      {&GoodsActionHandler::Delete, R"({"filter":{"status":"sold"}})",
       "filter.status: one of waiting, priced, failing, held, paused, all"},
      {&GoodsActionHandler::Delete, R"({"filter":{"q":5}})", "filter.q: not a string"},
      {&GoodsActionHandler::Delete, R"({"filter":{"title":"x"}})", "filter.title: unknown member (status, q)"},
      {&GoodsActionHandler::Delete, R"({"filter":"all"})", "filter: an object with status and q is needed"},
      {&GoodsActionHandler::Delete, R"({"ids":[1],"dryRun":1})", "dryRun: not true or false"},
      {&GoodsActionHandler::Delete, R"({"ids":[1],"minPrice":3})", "minPrice: unknown member"},
      {&GoodsActionHandler::Requeue, R"({"ids":[1],"force":true})", "force: unknown member"},
      {&GoodsActionHandler::Update, R"({"id":1})", "body: nothing to change (give a member to set, or requeue: true)"},
      {&GoodsActionHandler::Update, R"({"ids":[1,2]})",
       "body: nothing to change (give a member to set, or requeue: true)"},
      {&GoodsActionHandler::Update, R"({"id":1,"minPrice":"12"})", "minPrice: not a number"},
      {&GoodsActionHandler::Update, R"({"id":1,"queryIndex":1.5})", "queryIndex: not a whole number"},
      {&GoodsActionHandler::Update, R"({"id":1,"isbn":978})", "isbn: not a string"},
      {&GoodsActionHandler::Update, R"({"id":1,"minPrice":12,"requeue":"yes"})", "requeue: not true or false"},
      {&GoodsActionHandler::Update, R"({"id":1,"min_price":12})", "min_price: unknown member"},
      {&GoodsActionHandler::Update, R"({"id":"1","minPrice":12})", "id: not an integer"},
      // The bad member is found whatever comes before it: the good one is not applied alone.
      {&GoodsActionHandler::Update, R"({"ids":[1],"minPrice":12,"author":null})", "author: not a string"},
      {&GoodsActionHandler::Update, R"({"filter":{"status":"x"},"minPrice":12})",
       "filter.status: one of waiting, priced, failing, held, paused, all"},
  };
  // Taken once for the whole table: a case that changed something would show in the last check,
  // not at its own line.
  const std::string before = snapshot();
  for (const Case& c : cases) {
    auto res = call(c.method, c.body);
    EXPECT_EQ(res.body, std::string("{\"code\":400,\"message\":\"") + c.message + "\"}\n") << c.body;
  }
  // One byte over the limit of 1024. It stands apart from the table because its body is put
  // together at run time.
  const std::string longTitle(1025, 'x');
  EXPECT_EQ(call(&GoodsActionHandler::Update, R"({"id":1,"bookName":")" + longTitle + "\"}").body,
            "{\"code\":400,\"message\":\"bookName: longer than 1024 bytes (UTF-8), 1025 given\"}\n");
  EXPECT_EQ(snapshot(), before);
}

// A dry run answers what the action would take and changes nothing, by ids (unknown ones listed)
// or by filter (newest first, as the list).
TEST_F(StockActionsTest, DryRunMatchesWithoutChanging) {
  struct Case {
    Method method;
    const char* body;
    const char* data;
  };
  // Ids are answered in the order given, with 99 moved to notFound and left out of matched; a
  // filter has no notFound, as it names no ids. The status "waiting" takes the failing book 4
  // along with book 3, and q finds a part of the title as well as an ISBN.
  const Case cases[] = {
      {&GoodsActionHandler::Pause, R"({"ids":[2,99,1],"dryRun":true})",
       R"({"matched":2,"ids":[2,1],"notFound":[99]})"},
      {&GoodsActionHandler::Delete, R"({"filter":{},"dryRun":true})", R"({"matched":5,"ids":[5,4,3,2,1]})"},
      {&GoodsActionHandler::Delete, R"({"filter":{"status":"priced"},"dryRun":true})",
       R"({"matched":3,"ids":[5,2,1]})"},
      {&GoodsActionHandler::Update, R"({"filter":{"status":"waiting"},"minPrice":1,"dryRun":true})",
       R"({"matched":2,"ids":[4,3]})"},
      {&GoodsActionHandler::Requeue, R"({"filter":{"q":"红楼"},"dryRun":true})", R"({"matched":1,"ids":[5]})"},
      {&GoodsActionHandler::Resume, R"({"filter":{"q":"978003"},"dryRun":true})", R"({"matched":1,"ids":[3]})"},
      {&GoodsActionHandler::Resume, R"({"filter":{"status":"paused"},"dryRun":true})", R"({"matched":0,"ids":[]})"},
  };
  const std::string before = snapshot();
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.method, c.body).body,
              std::string("{\"code\":200,\"message\":\"success\",\"data\":") + c.data + "}\n")
        << c.body;
  }
  EXPECT_EQ(snapshot(), before);
}

// A paused book is passed by in every pick and keeps its price; its status says "paused"
// everywhere and the filter finds it; resumed, it is picked again.
TEST_F(StockActionsTest, PausedBooksAreNeverPicked) {
  // Requeued before the pause, so that book 1 would be first in line if the pause did not hold it
  // back.
  ASSERT_TRUE(goods_.Requeue(1));
  // One book of each kind is paused: 1 is priced, 3 waiting and 4 failing. The unknown 77 gets its
  // own result but does not count in matched, and does not stop the others.
  EXPECT_EQ(call(&GoodsActionHandler::Pause, R"({"ids":[1,3,4,77]})").body,
            "{\"code\":200,\"message\":\"success\",\"data\":{\"matched\":3,\"results\":[{\"id\":1,\"result\":\"paused\"},"
            "{\"id\":3,\"result\":\"paused\"},{\"id\":4,\"result\":\"paused\"},{\"id\":77,\"result\":\"notFound\"}]}}\n");
  // With a cutoff in 2030 the prices of 2026 are all old enough for repricing, so only the pause
  // can keep a priced book from being picked.
  const std::optional<repository::RepriceRules> rulesOf[] = {
      std::nullopt, repository::RepriceRules{.before = "2030-01-01 00:00:00", .now = "2030-01-01 00:00:00",
                                             .restCapSeconds = 60}};
  for (const auto& rules : rulesOf) {
    auto next = goods_.nextToPrice(rules);
    ASSERT_TRUE(next) << next.error().message();
    // Without rules nothing is left: 2 and 5 are priced, the rest paused. With them, the oldest price.
    if (!rules) {
      EXPECT_FALSE(*next);
    } else {
      ASSERT_TRUE(*next);
      // Book 1 has the older time, 00:00:00 against 00:00:01 for book 2, and would be the answer
      // if it were not paused.
      EXPECT_EQ((*next)->goods.id, 2);
    }
  }
  // The counts of what the cycle may take leave the paused books out.
  EXPECT_EQ(goods_.countPausedWaiting(), 2);
  // Both waiting books, 3 and 4, are paused, so none is left to pick. Due for repricing are 2 and
  // 5 without the paused 1, and the requeue of book 1 is not counted while it rests.
  EXPECT_EQ(goods_.countPickableWaiting(*rulesOf[1]), 0);
  EXPECT_EQ(goods_.countDueForRepricing("2030-01-01 00:00:00"), 2);
  EXPECT_EQ(goods_.countRequeued(), 0);
  auto one = goods_.findById(1);
  ASSERT_TRUE(one && *one);
  EXPECT_STREQ((*one)->status(), "paused");
  EXPECT_EQ((*one)->finalPrice, 12.5);
  auto listed = goods_.listStock({.status = repository::StockFilter::Status::paused, .q = {}}, 10, std::nullopt);
  ASSERT_TRUE(listed);
  std::vector<int64_t> ids;
  for (const auto& g : *listed) ids.push_back(g.id);
  EXPECT_EQ(ids, (std::vector<int64_t>{4, 3, 1}));
  EXPECT_EQ(goods_.countStock({.status = repository::StockFilter::Status::paused, .q = {}}), 3);
  // Status and q must both match: of the three paused books only the first has this in its title.
  EXPECT_EQ(goods_.countStock({.status = repository::StockFilter::Status::paused, .q = "西游"}), 1);

  // A filter is answered with the number matched alone, without a result for each book. Only book
  // 1 is resumed here; 3 and 4 stay paused and cannot be picked below.
  EXPECT_EQ(call(&GoodsActionHandler::Resume, R"({"filter":{"status":"paused","q":"978001"}})").body,
            "{\"code\":200,\"message\":\"success\",\"data\":{\"matched\":1}}\n");
  auto next = goods_.nextToPrice(std::nullopt);
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->goods.id, 1);  // its requeue stayed while it was paused
  EXPECT_TRUE((*next)->requeued);
}

// Delete takes the book with everything kept for it, and leaves the other books' rows alone.
TEST_F(StockActionsTest, DeleteTakesTheBookAndWhatIsKeptForIt) {
  // The inserts below need both tables, so the schema scripts run first.
  db_.sql(database::kOutboxSchemaScript);
  db_.sql(database::kReviewSchemaScript);
  // Books 1 and 2 both get a row in each table: those of book 1 must go and those of book 2 must
  // stay.
  db_.sql("INSERT INTO callback_outbox (goods_id, out_id, user_id, sale_price, cost, next_at, seq) VALUES "
          "(1, 'A1', 'u1', 1250, 500, 0, 1), (2, 'A2', 'u1', 2250, 500, 0, 2)");
  db_.sql("INSERT INTO price_review (goods_id, price, shipping_fee, final_price, guard, reason, percent, "
          "limit_percent, held_at) VALUES (1, 1, 1, 2, 'max_drop', 'r', 50, 30, 'x'), (2, 1, 1, 2, 'max_drop', 'r', "
          "50, 30, 'x')");
  ASSERT_TRUE(goods_.Requeue(1));
  ASSERT_TRUE(actions_.pause(std::vector<int64_t>{1}));
  // Created after the setup, so that the one line expected below is the delete's own.
  testing::LogCapture log;
  EXPECT_EQ(call(&GoodsActionHandler::Delete, R"({"ids":[1]})").body,
            "{\"code\":200,\"message\":\"success\",\"data\":{\"matched\":1,\"results\":[{\"id\":1,\"result\":\"deleted\"}]}}\n");
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"商品[1]已删除"}));
  for (const char* table : {"pricing_attempt", "callback_outbox", "price_review", "goods_requeue", "goods_paused"}) {
    EXPECT_EQ(testing::firstNumber(db_.path(), std::string("SELECT COUNT(*) FROM ") + table + " WHERE goods_id = 1"), 0)
        << table;
  }
  EXPECT_EQ(testing::firstNumber(db_.path(), "SELECT COUNT(*) FROM goods_pricing WHERE id = 1"), 0);
  EXPECT_EQ(testing::firstNumber(db_.path(), "SELECT COUNT(*) FROM pricing_attempt WHERE goods_id = 2"), 1);
  EXPECT_EQ(testing::firstNumber(db_.path(), "SELECT COUNT(*) FROM callback_outbox WHERE goods_id = 2"), 1);
  EXPECT_EQ(testing::firstNumber(db_.path(), "SELECT COUNT(*) FROM price_review WHERE goods_id = 2"), 1);
  // The stock's counts follow (kept by triggers).
  EXPECT_EQ(goods_.countStock({}), 4);
  // Deleting a book that is already gone is no error: the code is still 200, with nothing matched
  // and the id marked notFound.
  EXPECT_EQ(call(&GoodsActionHandler::Delete, R"({"ids":[1]})").body,
            "{\"code\":200,\"message\":\"success\",\"data\":{\"matched\":0,\"results\":[{\"id\":1,\"result\":\"notFound\"}]}}\n");
}

// One transaction: a failure on the third book leaves the first two as they were.
TEST_F(StockActionsTest, ABulkActionIsAllOrNothing) {
  // RAISE(ABORT) undoes only the statement that hit it and leaves the transaction open, so
  // anything earlier statements did to books 1 and 2 comes back only if the action itself rolls
  // back.
  db_.sql("CREATE TRIGGER refuse_three BEFORE DELETE ON goods_pricing WHEN old.id = 3 BEGIN "
          "SELECT RAISE(ABORT, 'kept by the test'); END");
  db_.sql("CREATE TRIGGER refuse_three_edit BEFORE UPDATE ON goods_pricing WHEN old.id = 3 BEGIN "
          "SELECT RAISE(ABORT, 'kept by the test'); END");
  const std::string before = snapshot();
  auto deleted = call(&GoodsActionHandler::Delete, R"({"ids":[1,2,3]})");
  EXPECT_NE(deleted.body.find("\"code\":500"), std::string::npos) << deleted.body;
  EXPECT_NE(deleted.body.find("删除失败: "), std::string::npos) << deleted.body;
  // The price 1 differs from the 9.9 that each book has, so book 3 really has to be written and
  // the trigger fires. Requeue is asked for too, which means neither new prices nor queue entries
  // may be left in the snapshot.
  auto edited = call(&GoodsActionHandler::Update, R"({"filter":{},"minPrice":1,"requeue":true})");
  EXPECT_NE(edited.body.find("修改失败: "), std::string::npos) << edited.body;
  EXPECT_EQ(snapshot(), before);
}

// An edit sets the members given and leaves the others; the log says what changed, old → new;
// "requeue" asks for a new price while the old one stays.
TEST_F(StockActionsTest, UpdateSetsTheMembersGivenAndLogsTheChanges) {
  testing::LogCapture log;
  // The title sent is the one already stored, so it is not listed as changed. The names come in a
  // fixed order, queryIndex before minPrice, although the body gives them the other way round.
  EXPECT_EQ(call(&GoodsActionHandler::Update, R"({"id":1,"minPrice":12,"bookName":"西游记","queryIndex":3})").body,
            "{\"code\":200,\"message\":\"success\",\"data\":{\"id\":1,\"changed\":[\"queryIndex\",\"minPrice\"],"
            "\"requeued\":false}}\n");
  // An unknown book named by "id" is a 404, unlike one within "ids", which is a notFound result in
  // a successful answer.
  EXPECT_EQ(call(&GoodsActionHandler::Update, R"({"id":99,"minPrice":12})").body,
            "{\"code\":404,\"message\":\"goods 99 not found\"}\n");
  EXPECT_EQ(call(&GoodsActionHandler::Update, R"({"id":2,"outId":"B2","requeue":true})").body,
            "{\"code\":200,\"message\":\"success\",\"data\":{\"id\":2,\"changed\":[\"outId\"],\"requeued\":true}}\n");
  // The log uses the column names and prints prices with two decimals, while the reply uses the
  // member names. The unknown book 99 leaves no line, and an edit with a requeue leaves two.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"商品[1]已修改: query_index 1→3, min_price 9.90→12.00",
                                                      "商品[2]已修改: out_id A2→B2", "商品[2]已重新排队"}));
  EXPECT_EQ(testing::firstRow(db_.path(), "SELECT min_price || ',' || query_index || ',' || book_name || ',' || "
                                          "final_price FROM goods_pricing WHERE id = 1"),
            "12.0,3,西游记,12.5");
  EXPECT_EQ(testing::firstRow(db_.path(), "SELECT out_id || ',' || final_price FROM goods_pricing WHERE id = 2"),
            "B2,22.5");
  // Books 3 and 4 are waiting without a price, yet book 2 comes first because it was requeued; it
  // already carries the new out_id and still has its old price.
  auto next = goods_.nextToPrice(std::nullopt);
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->goods.id, 2);
  EXPECT_EQ((*next)->goods.outId, "B2");
  EXPECT_EQ((*next)->goods.storedPrice(), 22.5);
}

// The bulk edit: the same members for every book the filter takes; ids answer each one, a book
// that had the values already is "unchanged", an unknown id "notFound".
TEST_F(StockActionsTest, BulkUpdateOverIdsAndFilter) {
  // The shipping fee of 5 is what both books have already; the new minPrice alone is enough to
  // make them "updated". The unknown 42 in the middle does not stop book 1 after it.
  EXPECT_EQ(call(&GoodsActionHandler::Update, R"({"ids":[3,42,1],"minShippingFee":5,"minPrice":7})").body,
            "{\"code\":200,\"message\":\"success\",\"data\":{\"matched\":2,\"results\":[{\"id\":3,\"result\":"
            "\"updated\"},{\"id\":42,\"result\":\"notFound\"},{\"id\":1,\"result\":\"updated\"}]}}\n");
  // A book that needs no change still counts in matched.
  EXPECT_EQ(call(&GoodsActionHandler::Update, R"({"ids":[3],"minPrice":7})").body,
            "{\"code\":200,\"message\":\"success\",\"data\":{\"matched\":1,\"results\":[{\"id\":3,\"result\":"
            "\"unchanged\"}]}}\n");
  EXPECT_EQ(call(&GoodsActionHandler::Update, R"({"filter":{"status":"priced"},"placeholderDownPrice":0.5})").body,
            "{\"code\":200,\"message\":\"success\",\"data\":{\"matched\":3}}\n");
  // The inner ORDER BY puts the rows in id order for group_concat, which promises none by itself.
  // Book 3 keeps 0.0 because it has no price and the filter took only 1, 2 and 5; book 4 was
  // touched by none of the edits.
  EXPECT_EQ(testing::firstRow(db_.path(), "SELECT group_concat(id || '=' || min_price || '/' || placeholder_down_price, "
                                          "' ') FROM (SELECT * FROM goods_pricing ORDER BY id)"),
            "1=7.0/0.5 2=9.9/0.5 3=7.0/0.0 4=9.9/0.0 5=9.9/0.5");
}

// The bulk requeue: books in the order given, each keeping its price and its first place.
TEST_F(StockActionsTest, BulkRequeueKeepsTheOrderGiven) {
  // Book 5 is in the queue before the bulk call names it second. It keeps that earlier place, so
  // the order is 5, 2, 1 and not 2, 5, 1, though its result reads "requeued" like the others.
  ASSERT_TRUE(goods_.Requeue(5));
  EXPECT_EQ(call(&GoodsActionHandler::Requeue, R"({"ids":[2,5,1]})").body,
            "{\"code\":200,\"message\":\"success\",\"data\":{\"matched\":3,\"results\":[{\"id\":2,\"result\":"
            "\"requeued\"},{\"id\":5,\"result\":\"requeued\"},{\"id\":1,\"result\":\"requeued\"}]}}\n");
  std::vector<int64_t> order;
  for (int i = 0; i < 3; ++i) {
    auto next = goods_.nextToPrice(std::nullopt);
    ASSERT_TRUE(next && *next);
    EXPECT_TRUE((*next)->goods.storedPrice() > 0);
    order.push_back((*next)->goods.id);
    // Without this the same book would be picked again in the next round, as nothing else takes it
    // off the queue here.
    ASSERT_TRUE(goods_.clearRequeue((*next)->goods.id));
  }
  EXPECT_EQ(order, (std::vector<int64_t>{5, 2, 1}));
}

}  // namespace
}  // namespace pricing::handler
