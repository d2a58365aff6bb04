/*
 * Posts preview requests straight into the handler, with no server between, and checks the JSON
 * answer, the searches made and the rows left in the database. Real repositories over a test
 * database feed a real pricing engine; a fake marketplace stands in for the outside services and
 * records the search terms that reach it. The tests cover refused bodies, a priced answer, texts
 * at their size caps, and previews dropped because the client left or another one already waits.
 * In the last test the order of steps between threads matters: one search is held, a second one
 * queues, and a third is turned away.
 */
#include "handler/preview_handler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/json_reader.hpp"
#include "repository/attempt_repository.hpp"
#include "repository/config_repository.hpp"
#include "repository/goods_repository.hpp"
#include "repository/token_repository.hpp"
#include "support/gate.hpp"
#include "support/log_capture.hpp"
#include "support/test_db.hpp"

namespace pricing::handler {
namespace {

// Answers every search with one listing at 30.00 + 5.00 shipping and keeps the terms it was asked.
class OneListingMarketplace : public service::Marketplace, public service::Shop {
 public:
  // Filled before the answer is built, so an empty vector proves that the marketplace was not
  // asked at all.
  std::vector<service::SearchTerms> searches;
  service::SearchOutcome search(const std::string&, const service::SearchTerms& terms) override {
    searches.push_back(terms);
    model::BookInfo info;
    // Prices are given as text, so the tests also go through the conversion to numbers: 30.00 +
    // 5.00 is the 35 from which the margins are taken.
    info.Price = "30.00";
    info.ShippingFee = "5.00";
    // "{}" decodes as an answer without listings.
    return {.url = "https://search.example/?q=" + terms.isbn,
            .status = 200,
            .body = "{}",
            .listing = info,
            .listings = service::SearchListings{}};
  }
  Result<std::string> login(const std::string&, const std::string&) override { return pricing::fail("no"); }
  Result<service::UserInfo> profile(const std::string&) override { return pricing::fail("no"); }
  Result<int> sendCallback(const std::string&, const service::CallbackValues&) override {
    // ADD_FAILURE marks the test as failed but does not leave the function, so a value must still
    // be returned for the caller to finish.
    ADD_FAILURE() << "a preview never calls the shop back";
    return 200;
  }
};

struct PreviewFixture {
  // The constructor body runs after the members are built, so the engine already exists when this
  // row is inserted. It is the single token row, which the answer later names as tokenId 1.
  PreviewFixture() {
    db.sql("INSERT INTO lorvo_token (username, token, is_enable) VALUES ('s', 'secret-token', 1)");
  }
  // Each call builds its own request and response and leaves clientGone unset, so the client
  // counts as still there.
  net::Response post(const std::string& body, const std::string& type = "application/json") {
    net::Request req;
    req.method = "POST";
    req.path = "/api/goods/preview";
    req.headers.add("Content-Type", type);
    req.body = body;
    net::Response res;
    handler.Preview(req, res);
    return res;
  }
  // Members are built in this order and destroyed in reverse: the database must come before the
  // repositories made from it, those and the market before the engine, and the engine before the
  // handler.
  testing::TestDatabase db;
  repository::TokenRepository tokens{db.db()};
  repository::GoodsRepository goods{db.db()};
  repository::ConfigRepository settings{db.db()};
  repository::AttemptRepository attempts{db.db()};
  OneListingMarketplace market;
  // The market is passed twice because it implements both interfaces. The engine gets the address
  // of attempts, which therefore has to be declared above it.
  service::GoodsService engine{0, "http://shop.example/cb", tokens, goods, settings, market, market, {},
                               {.repository = &attempts}};
  PreviewHandler handler{engine};
};

// A body that is not what the preview takes is refused naming the member, before any search.
TEST(PreviewRoute, BadBodiesNameTheMemberAndSearchNothing) {
  struct Case {
    std::string body;
    const char* type;
    const char* message;  // prefix
  };
  // std::string(n, c) repeats one char only; this repeats texts of several bytes, such as 红 or a
  // JSON escape.
  auto repeated = [](const std::string& text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
  };
  // The caps count decoded bytes: 171 escapes take 1026 bytes in the body but decode to 171 * 3 =
  // 513, one over 512. The last two rows pin the order of the checks: an oversized quality is
  // reported as an oversized body, and a large text/plain body is refused for its size before its
  // type.
  const Case cases[] = {
      {R"({"isbn":"978"})", "text/plain", "Content-Type: must be application/json"},
      {"isbn=978", "application/x-www-form-urlencoded", "Content-Type: must be application/json"},
      {R"(["978"])", "application/json", "body: a JSON object is needed, not array"},
      {R"({"isbn":978})", "application/json", "isbn: not a string"},
      {R"({"isbn":"978","bookName":["B"]})", "application/json", "bookName: not a string"},
      {R"({"isbn":"978","quality":true})", "application/json", "quality: not a string"},
      {R"({"isbn":"978","queryIndex":"2"})", "application/json", "queryIndex: not a whole number"},
      {R"({"isbn":"978","queryIndex":1.5})", "application/json", "queryIndex: not a whole number"},
      {R"({"isbn":"978","minPrice":"9.9"})", "application/json", "minPrice: not a number"},
      {R"({"isbn":"978","placeholderDownPrice":{}})", "application/json", "placeholderDownPrice: not a number"},
      {R"({"isbn":"978","minShippingFee":false})", "application/json", "minShippingFee: not a number"},
      {R"({"author":"A"})", "application/json", "isbn: give an isbn or a bookName"},
      {R"({"isbn":"","bookName":""})", "application/json", "isbn: give an isbn or a bookName"},
      // Each text has its cap, in bytes of UTF-8 (红 is 3 bytes).
      {R"({"isbn":")" + std::string(513, '9') + R"("})", "application/json",
       "isbn: longer than 512 bytes (UTF-8), 513 given"},
      {R"({"bookName":")" + repeated("红", 342) + R"("})", "application/json",
       "bookName: longer than 1024 bytes (UTF-8), 1026 given"},
      {R"({"isbn":"978","author":")" + repeated("\\u7ea2", 171) + R"("})", "application/json",
       "author: longer than 512 bytes (UTF-8), 513 given"},
      {R"({"isbn":"978","publishing":")" + std::string(513, 'p') + R"("})", "application/json",
       "publishing: longer than 512 bytes (UTF-8), 513 given"},
      {R"({"isbn":"978","quality":")" + std::string(513, 'q') + R"("})", "application/json",
       "quality: longer than 512 bytes (UTF-8), 513 given"},
      // A body larger than any preview needs is not even parsed.
      {R"({"isbn":"978","quality":")" + std::string(64 * 1024, 'q') + R"("})", "application/json",
       "body: larger than 65536 bytes, more than any preview needs (texts at most: isbn 512, bookName 1024, "
       "author 512, publishing 512, quality 512 bytes)"},
      {std::string(64 * 1024 + 1, ' '), "text/plain", "body: larger than 65536 bytes"},
  };
  // One fixture serves all cases, so the two checks after the loop cover every refused body at
  // once.
  PreviewFixture f;
  for (const Case& c : cases) {
    // Cut short because some bodies are over 64 KB and would flood the failure output.
    SCOPED_TRACE(c.body.substr(0, 60));
    net::Response res = f.post(c.body, c.type);
    // A refusal still travels as HTTP 200; the 400 is in the code member of the JSON body.
    EXPECT_EQ(res.status, 200);
    auto answer = net::parseJson(res.body);
    ASSERT_TRUE(answer);
    std::string message;
    int64_t code = 0;
    ASSERT_TRUE(net::JsonFields(*answer).int64("code", code));
    ASSERT_TRUE(net::JsonFields(*answer).string("message", message));
    EXPECT_EQ(code, 400);
    // Searching backwards from position 0 can match at index 0 only, so this is a prefix test.
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
  }
  EXPECT_TRUE(f.market.searches.empty());
  EXPECT_EQ(f.db.scalar("SELECT COUNT(*) FROM pricing_attempt"), 0);
}

// A good body is searched as given and answered with the preview's record, which names the token
// by its row only.
TEST(PreviewRoute, AnswersTheRecordOfTheSearchItMade) {
  PreviewFixture f;
  testing::LogCapture log;
  net::Response res = f.post(R"({"isbn":"978","bookName":"书","queryIndex":1,"placeholderDownPrice":1,)"
                             R"("minShippingFee":5,"minPrice":9.9})");
  // Must be an ASSERT: the lines below read searches[0], which does not exist if no search was
  // made.
  ASSERT_EQ(f.market.searches.size(), 1u);
  EXPECT_EQ(f.market.searches[0].isbn, "978");
  EXPECT_EQ(f.market.searches[0].bookName, "书");
  EXPECT_EQ(f.market.searches[0].queryIndex, 1);
  EXPECT_EQ(res.body.find("secret-token"), std::string::npos);
  auto answer = net::parseJson(res.body);
  ASSERT_TRUE(answer);
  const net::JsonValue* data = net::JsonFields(*answer).value("data");
  ASSERT_NE(data, nullptr);
  net::JsonFields record(*data);
  std::string outcome;
  bool preview = false;
  double finalPrice = 0, total = 0;
  int64_t tokenId = 0, salePrice = 0;
  ASSERT_TRUE(record.string("outcome", outcome));
  ASSERT_TRUE(record.boolean("preview", preview));
  ASSERT_TRUE(record.number("total", total));
  ASSERT_TRUE(record.number("finalPrice", finalPrice));
  ASSERT_TRUE(record.int64("tokenId", tokenId));
  ASSERT_TRUE(record.int64("salePrice", salePrice));
  EXPECT_EQ(outcome, "priced");
  EXPECT_TRUE(preview);
  EXPECT_DOUBLE_EQ(total, 29);  // 30 + 5 - 1 - 5
  // 29 is above the minPrice of 9.9, so the floor leaves the total as it is.
  EXPECT_DOUBLE_EQ(finalPrice, 29);
  EXPECT_EQ(tokenId, 1);
  // The same price in hundredths: 29 * 100.
  EXPECT_EQ(salePrice, 2900);
  // Matching raw text pins what the field reads above do not: goodsId is present as null, directly
  // followed by preview.
  EXPECT_NE(res.body.find(R"("goodsId":null,"preview":true)"), std::string::npos) << res.body;
  // The preview leaves a trace as an attempt without a goods id, while the goods table stays
  // empty.
  EXPECT_EQ(f.db.scalar("SELECT COUNT(*) FROM pricing_attempt WHERE preview = 1 AND goods_id IS NULL"), 1);
  EXPECT_EQ(f.db.scalar("SELECT COUNT(*) FROM goods_pricing"), 0);
}

// Texts as long as their caps are searched whole.
TEST(PreviewRoute, TextsUpToTheirCapsAreSearchedWhole) {
  PreviewFixture f;
  testing::LogCapture log;
  std::string name;
  // 341 * 3 = 1023 bytes; 1024 is no multiple of 3, so a one-byte letter fills up the cap exactly.
  for (int i = 0; i < 341; ++i) name += "红";
  name += "x";  // 1024 bytes
  const std::string body = R"({"isbn":")" + std::string(512, '9') + R"(","bookName":")" + name + R"(","author":")" +
                           std::string(512, 'a') + R"(","publishing":")" + std::string(512, 'p') +
                           R"(","quality":")" + std::string(512, 'q') + R"("})";
  net::Response res = f.post(body);
  EXPECT_NE(res.body.find(R"("code":200)"), std::string::npos) << res.body.substr(0, 200);
  ASSERT_EQ(f.market.searches.size(), 1u);
  EXPECT_EQ(f.market.searches[0].isbn.size(), 512u);
  // Compared whole, not by size, so a character damaged in the middle would show too.
  EXPECT_EQ(f.market.searches[0].bookName, name);
  EXPECT_EQ(f.market.searches[0].author.size(), 512u);
  EXPECT_EQ(f.market.searches[0].publishing.size(), 512u);
  EXPECT_EQ(f.market.searches[0].quality.size(), 512u);
}

// A preview whose client has left is answered 499 and searches nothing; one that comes while
// another waits for its turn is answered 429 and searches nothing.
TEST(PreviewRoute, APreviewNobodyWaitsForOrThatWouldQueueSearchesNothing) {
  // Stops at the gate before the base class records the terms, so gate.arrivals() counts searches
  // that have begun, even while they are held.
  struct HeldMarketplace : OneListingMarketplace {
    testing::Gate gate;
    service::SearchOutcome search(const std::string& token, const service::SearchTerms& terms) override {
      gate.pass();
      return OneListingMarketplace::search(token, terms);
    }
  };
  // The parts are put together by hand because PreviewFixture has a fixed market type that cannot
  // be held.
  testing::TestDatabase db;
  db.sql("INSERT INTO lorvo_token (username, token, is_enable) VALUES ('s', 't', 1)");
  repository::TokenRepository tokens{db.db()};
  repository::GoodsRepository goods{db.db()};
  repository::ConfigRepository settings{db.db()};
  HeldMarketplace market;
  service::GoodsService engine{0, "", tokens, goods, settings, market, market};
  PreviewHandler handler{engine};
  testing::LogCapture log;
  // Runs on several threads at once, sharing only the handler; request and response are local to
  // each call.
  auto post = [&](bool clientLeft) {
    net::Request req;
    req.method = "POST";
    req.headers.add("Content-Type", "application/json");
    req.body = R"({"isbn":"978"})";
    if (clientLeft) req.clientGone = [] { return true; };
    net::Response res;
    handler.Preview(req, res);
    return res.body;
  };
  EXPECT_EQ(post(true), "{\"code\":499,\"message\":\"the client left: preview dropped before its search\"}\n");
  EXPECT_EQ(market.gate.arrivals(), 0);

  std::jthread searching([&] { post(false); });
  // Waits until the first search is inside the gate and holds the turn. Without this the second
  // thread could get there first and the roles would be unclear.
  ASSERT_TRUE(market.gate.arrived(1));
  std::jthread waiting([&] { post(false); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls until the second preview is seen queueing, with a deadline so that a missed state fails
  // the test instead of looping forever.
  while (!engine.searchTurnWaiting().preview && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(engine.searchTurnWaiting().preview);
  // Called on the test's own thread, which is also the one that opens the gate below, so the
  // refusal has to come back without waiting for a turn.
  EXPECT_EQ(post(false),
            "{\"code\":429,\"message\":\"a preview is already waiting for its search turn: try again later\"}\n");
  market.gate.open();
  searching.join();
  waiting.join();
  // Counted after both joins: the held search and the queued one went out, while the 499 and 429
  // calls added nothing.
  EXPECT_EQ(market.gate.arrivals(), 2);
}

}  // namespace
}  // namespace pricing::handler
