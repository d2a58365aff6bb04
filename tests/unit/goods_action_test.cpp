/*
 * Checks how the POST routes accept a body and what a requeue does to the pricing order. The first
 * test hands requests straight to jsonObjectBody. The second sends a sequence of bodies to one
 * handler over one database, then asks the repository which book comes next. Its steps build on
 * each other: requests set the marks, nextToPrice reads them without removing them, and
 * clearRequeue takes them off one at a time, so the order of rows and calls must be kept.
 */
#include "handler/goods_action_handler.hpp"

#include <gtest/gtest.h>

#include <string>

#include "handler/json_body.hpp"
#include "repository/goods_repository.hpp"
#include "support/sqlite_peek.hpp"
#include "support/test_db.hpp"

namespace pricing::handler {
namespace {

// An empty contentType leaves the header out, which the body check reports as "". The path is only
// filled in; the tests call the functions directly, without routing.
net::Request post(const std::string& contentType, const std::string& body) {
  net::Request req;
  req.method = "POST";
  req.path = "/api/goods/requeue";
  if (!contentType.empty()) req.headers.add("Content-Type", contentType);
  req.body = body;
  return req;
}

// The own routes' POST bodies: JSON objects sent as application/json, nothing else; each refusal
// names what is wrong.
TEST(OwnRoutesBody, OnlyAJsonObjectSentAsJson) {
  struct Case {
    const char* contentType;
    const char* body;
    // Only the start is compared because the text after "not JSON: " comes from the parser and is
    // not pinned here.
    const char* wantError;  // prefix; "" when accepted
  };
  const Case cases[] = {
      {"application/json", R"({"id":1})", ""},
      {"application/json; charset=utf-8", R"({"id":1})", ""},
      {"Application/JSON", R"({"id":1})", ""},
      {"", R"({"id":1})", "Content-Type: must be application/json, not \"\""},
      {"application/x-www-form-urlencoded", "id=1", "Content-Type: must be application/json"},
      {"text/plain", R"({"id":1})", "Content-Type: must be application/json"},
      {"application/json", "[1]", "body: a JSON object is needed, not array"},
      {"application/json", "{\"id\":", "body: not JSON: "},
      {"application/json", "", "body: not JSON: "},
  };
  for (const Case& c : cases) {
    auto body = jsonObjectBody(post(c.contentType, c.body));
    if (!*c.wantError) {
      EXPECT_TRUE(body) << c.contentType << " " << c.body << ": " << body.error().message();
    } else {
      ASSERT_FALSE(body) << c.contentType << " " << c.body;
      // rfind with position 0 can match only at the very start, so this is a prefix test.
      EXPECT_EQ(body.error().message().rfind(c.wantError, 0), 0u) << body.error().message();
    }
  }
}

// Requeue: the priced book is the next one picked and keeps its price meanwhile; a bad id or an
// unknown one is answered without touching anything.
TEST(Requeue, ThePricedBookIsPickedNextAndKeepsItsPrice) {
  testing::TestDatabase db;
  repository::GoodsRepository goods(db.db());
  // No ids are given, so the fresh table numbers the rows in order: priced is 1 and waiting is 2,
  // which the bodies and the clearRequeue calls below rely on.
  db.sql("INSERT INTO goods_pricing (isbn, book_name, author, publishing, out_id, quality, query_index, user_id, "
         "price, shipping_fee, fail_count, placeholder_down_price, min_shipping_fee, min_price, final_price, updated_at) "
         "VALUES ('priced', '', '', '', '', '', 1, '', 10, 2.5, 0, 0, 0, 0, 12.5, '2026-01-01 00:00:00'), "
         "('waiting', '', '', '', '', '', 1, '', NULL, NULL, 0, 0, 0, 0, NULL, '2026-01-02 00:00:00')");
  repository::StockActions actions(db.db());
  GoodsActionHandler handler(goods, actions);
  struct Case {
    const char* body;
    const char* want;
  };
  // The order of the rows is part of the test: book 1 is asked for, then 2, then 1 again. If the
  // repeat moved book 1 to the back, the first pick below would be the waiting book. The "ID" row
  // also shows that the key is matched without case.
  const Case cases[] = {
      {R"({})", "{\"code\":400,\"message\":\"id: missing\"}\n"},
      {R"({"id":"1"})", "{\"code\":400,\"message\":\"id: not an integer\"}\n"},
      {R"({"id":1.5})", "{\"code\":400,\"message\":\"id: not an integer\"}\n"},
      {R"({"id":99})", "{\"code\":404,\"message\":\"goods 99 not found\"}\n"},
      {R"({"ID":1})",
       "{\"code\":200,\"message\":\"success\",\"data\":{\"id\":1,\"finalPrice\":12.5,\"keepsPrice\":true}}\n"},
      {R"({"id":2})",
       "{\"code\":200,\"message\":\"success\",\"data\":{\"id\":2,\"finalPrice\":null,\"keepsPrice\":false}}\n"},
      // Asked again: the book keeps its place in the line.
      {R"({"id":1})",
       "{\"code\":200,\"message\":\"success\",\"data\":{\"id\":1,\"finalPrice\":12.5,\"keepsPrice\":true}}\n"},
  };
  for (const Case& c : cases) {
    net::Response res;
    handler.Requeue(post("application/json", c.body), res);
    // Refusals also go out with HTTP status 200; the 400 or 404 is only in the body's code.
    EXPECT_EQ(res.status, 200) << c.body;
    EXPECT_EQ(res.body, c.want) << c.body;
  }
  EXPECT_EQ(testing::firstRow(db.path(), "SELECT final_price FROM goods_pricing WHERE id = 1"), "12.5");
  // Picked in the order asked, with or without repricing, each until the cycle has searched for it.
  for (const auto& rules : {std::optional<repository::RepriceRules>(),
                            std::optional(repository::RepriceRules{.before = "2000-01-01 00:00:00",
                                                                   .now = "2026-01-03 00:00:00",
                                                                   .restCapSeconds = 60})}) {
    // Asked once without rules and once with them, and the same book comes back both times, since
    // picking leaves the mark in place.
    auto next = goods.nextToPrice(rules);
    ASSERT_TRUE(next) << next.error().message();
    // The outer result tells of a failed query, the inner optional of there being no book to
    // price, so both are checked before use.
    ASSERT_TRUE(*next);
    EXPECT_EQ((*next)->goods.isbn, "priced");
    EXPECT_TRUE((*next)->requeued);
    EXPECT_EQ((*next)->goods.storedPrice(), 12.5);
  }
  EXPECT_EQ(goods.countRequeued(), 1);  // the waiting one is counted as waiting
  ASSERT_TRUE(goods.clearRequeue(1));
  auto next = goods.nextToPrice(std::nullopt);
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->goods.isbn, "waiting");
  // Book 2 had no price to keep, yet its request left a mark of its own, behind book 1's.
  EXPECT_TRUE((*next)->requeued);
  ASSERT_TRUE(goods.clearRequeue(2));
  next = goods.nextToPrice(std::nullopt);
  ASSERT_TRUE(next && *next);
  // With both marks gone, the unpriced book is picked in its ordinary turn, although the priced
  // one has the older updated_at.
  EXPECT_EQ((*next)->goods.isbn, "waiting");
  EXPECT_FALSE((*next)->requeued);
}

}  // namespace
}  // namespace pricing::handler
