// Callback delivery from the outbox, and repricing: both opt-in.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "database/schema.hpp"
#include "handler/callback_handler.hpp"
#include "handler/review_handler.hpp"
#include "net/json_reader.hpp"
#include "repository/attempt_repository.hpp"
#include "repository/config_repository.hpp"
#include "repository/goods_repository.hpp"
#include "repository/outbox_repository.hpp"
#include "repository/reprice_due_repository.hpp"
#include "repository/review_repository.hpp"
#include "repository/token_repository.hpp"
#include "service/callback_outbox.hpp"
#include "service/goods_service.hpp"
#include "repository/reprice_due_repository.hpp"
#include "support/gate.hpp"
#include "support/log_capture.hpp"
#include "support/sqlite_peek.hpp"
#include "support/test_db.hpp"

namespace pricing::service {
namespace {

using namespace std::chrono_literals;

// A book row as a registration writes it, the columns after min_price to be added.
const std::string kInsertBook =
    "INSERT INTO goods_pricing (isbn, book_name, author, publishing, quality, query_index, out_id, user_id, "
    "placeholder_down_price, min_shipping_fee, min_price";

// A shop whose answers are scripted in turn (the last one repeats), and a marketplace that finds
// one listing at `price` + 0 shipping.
class ScriptedShop : public Marketplace, public Shop {
 public:
  std::vector<Result<int>> answers{200};
  std::vector<CallbackValues> posted;
  std::string price = "30.00";
  int searches = 0;
  // Set: every search answers this instead, or only those of books whose ISBN starts with
  // failingIsbns when that is set.
  std::optional<SearchOutcome> failure;
  std::string failingIsbns;
  // Set: called with each callback's number (from 1) before it is answered; a shop that hangs.
  std::function<void(size_t)> beforeAnswer;

  SearchOutcome search(const std::string&, const SearchTerms& terms) override {
    ++searches;
    if (failure && terms.isbn.starts_with(failingIsbns)) return *failure;
    model::BookInfo info;
    info.Price = price;
    // "{}" decodes as an answer without listings.
    return {.url = "https://search.example/", .status = 200, .body = "{}", .listing = info, .listings = SearchListings{}};
  }
  Result<std::string> login(const std::string&, const std::string&) override { return pricing::fail("no"); }
  Result<UserInfo> profile(const std::string&) override { return pricing::fail("no"); }
  Result<int> sendCallback(const std::string&, const CallbackValues& values) override {
    size_t n = 0;
    {
      std::lock_guard lock(mu_);
      posted.push_back(values);
      n = posted.size();
    }
    if (beforeAnswer) beforeAnswer(n);
    return answers[std::min(n, answers.size()) - 1];
  }
  size_t postedCount() {
    std::lock_guard lock(mu_);
    return posted.size();
  }

 private:
  std::mutex mu_;  // posts may come from several threads
};

TEST(RetryDelay, DoublesFromThirtySecondsUpToAnHour) {
  const std::pair<int64_t, std::chrono::milliseconds> cases[] = {
      {1, 30s}, {2, 60s}, {3, 120s}, {7, 1920s}, {8, 3600s}, {9, 3600s}, {1000000, 3600s}};
  for (const auto& [tries, want] : cases) EXPECT_EQ(retryDelay(tries), want) << tries;
}

// The outbox with its table on a test database and a clock that moves only when told.
struct OutboxFixture {
  OutboxFixture() {
    db.sql(database::kOutboxSchemaScript);
    db.sql("INSERT INTO pricing_attempt (goods_id, started_at, outcome, callback) VALUES "
           "(1, '2024-06-01T12:00:00.000Z', 'priced', 'pending'), (1, '2024-06-01T13:00:00.000Z', 'priced', "
           "'pending')");
  }
  std::string record(int id) {
    return testing::firstRow(db.path(), "SELECT callback, callback_status, callback_error FROM pricing_attempt "
                                        "WHERE id = " + std::to_string(id));
  }
  testing::TestDatabase db;
  repository::OutboxRepository outbox{db.db()};
  repository::AttemptRepository attempts{db.db()};
  ScriptedShop shop;
  int64_t now = 1'700'000'000'000;
  CallbackOutbox delivery{outbox, &attempts, shop, "http://shop.example/cb", 2, [this] { return now; }};
};

const CallbackValues kPrice{.productID = "A1", .userID = "u", .salePrice = 2580, .cost = 500};

// A refused or failed callback is tried again 30 s, then 60 s later, each try noted in its record,
// until the shop takes it; one that never gets through is given up after the last retry.
TEST(Outbox, TriesAgainWithGrowingSpacingUntilDeliveredOrGivenUp) {
  struct Case {
    const char* name;
    std::vector<Result<int>> answers;
    std::vector<std::pair<int64_t, int>> steps;  // seconds after queueing, callbacks tried then
    const char* record;
    const char* lastLine;
  };
  const Case cases[] = {
      {"refused, then taken", {503, 204}, {{0, 1}, {29, 0}, {30, 1}, {1000, 0}}, "sent|204|try 1: 状态码 503",
       "回调重试成功(第2次): product_id=A1, user_id=u, sale_price=2580, cost=500"},
      {"never reached",
       {pricing::fail("connection refused")},
       {{0, 1}, {30, 1}, {89, 0}, {90, 1}, {100000, 0}},
       "given_up|NULL|try 1: connection refused; try 2: connection refused; try 3: connection refused",
       "回调已放弃(共3次): product_id=A1, user_id=u, sale_price=2580, cost=500, 原因: connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutboxFixture f;
    f.shop.answers = c.answers;
    testing::LogCapture log;
    const int64_t queuedAt = f.now;
    ASSERT_TRUE(f.delivery.enqueue(1, 1, kPrice));
    for (const auto& [at, tried] : c.steps) {
      f.now = queuedAt + at * 1000;
      EXPECT_EQ(f.delivery.deliverDue(), tried) << at;
    }
    EXPECT_EQ(f.record(1), c.record);
    EXPECT_EQ(f.db.scalar("SELECT COUNT(*) FROM callback_outbox"), 0);
    ASSERT_FALSE(log.messages().empty());
    EXPECT_EQ(log.messages().back(), c.lastLine);
    for (const CallbackValues& v : f.shop.posted) EXPECT_EQ(v.salePrice, 2580);
  }
}

// A newer price of a book replaces the pending one: only the newer is posted, and the older's
// record says it was replaced. A price already taken out of the outbox is not disturbed.
TEST(Outbox, ANewerPriceReplacesThePendingOne) {
  OutboxFixture f;
  f.shop.answers = {503, 200};
  testing::LogCapture log;
  ASSERT_TRUE(f.delivery.enqueue(1, 1, kPrice));
  EXPECT_EQ(f.delivery.deliverDue(), 1);
  CallbackValues newer = kPrice;
  newer.salePrice = 2300;
  ASSERT_TRUE(f.delivery.enqueue(1, 2, newer));
  EXPECT_EQ(f.delivery.deliverDue(), 1);  // due at once: its tries start over
  f.now += 3'600'000;
  EXPECT_EQ(f.delivery.deliverDue(), 0);
  ASSERT_EQ(f.shop.posted.size(), 2u);
  EXPECT_EQ(f.shop.posted[1].salePrice, 2300);
  EXPECT_EQ(f.record(1), "replaced|503|try 1: 状态码 503");
  EXPECT_EQ(f.record(2), "sent|200|NULL");
}

// After a restart every queued callback is due at once, whatever its spacing; a resend that gets
// the same price through takes it out of the outbox.
TEST(Outbox, RestartMakesQueuedCallbacksDueAndAResendDeliversThem) {
  OutboxFixture f;
  f.shop.answers = {pricing::fail("refused")};
  testing::LogCapture log;
  ASSERT_TRUE(f.delivery.enqueue(1, 1, kPrice));
  ASSERT_TRUE(f.delivery.enqueue(2, std::nullopt, kPrice));
  EXPECT_EQ(f.delivery.deliverDue(), 2);
  EXPECT_EQ(f.delivery.deliverDue(), 0);
  ASSERT_TRUE(f.outbox.dueAll(f.now));
  EXPECT_EQ(f.delivery.deliverDue(), 2);

  f.shop.answers = {200};
  auto sent = f.delivery.sendNow(2, kPrice);
  ASSERT_TRUE(sent && *sent);
  EXPECT_EQ(**sent, 200);
  EXPECT_EQ(f.db.scalar("SELECT COUNT(*) FROM callback_outbox WHERE goods_id = 2"), 0);
  EXPECT_EQ(f.db.scalar("SELECT COUNT(*) FROM callback_outbox WHERE goods_id = 1"), 1);
}

// A try cut short because the service stops is no try: the price stays queued as it was, for the
// next start, and its record is untouched.
TEST(Outbox, ATryCutShortByTheStopIsNotCounted) {
  OutboxFixture f;
  struct StoppingShop : ScriptedShop {
    CallbackOutbox* delivery = nullptr;
    Result<int> sendCallback(const std::string& url, const CallbackValues& values) override {
      delivery->requestStop();  // what the shutdown does, with the marketplace's cancel
      ScriptedShop::sendCallback(url, values);
      return pricing::fail("request cancelled");
    }
  } shop;
  CallbackOutbox delivery(f.outbox, &f.attempts, shop, "http://shop.example/cb", 2, [&] { return f.now; });
  shop.delivery = &delivery;
  testing::LogCapture log;
  ASSERT_TRUE(delivery.enqueue(1, 1, kPrice));
  EXPECT_EQ(delivery.deliverDue(), 1);
  EXPECT_EQ(f.shop.posted.size(), 0u);
  EXPECT_EQ(shop.posted.size(), 1u);
  EXPECT_EQ(testing::firstRow(f.db.path(), "SELECT tries, next_at FROM callback_outbox"),
            "0|" + std::to_string(f.now));
  EXPECT_EQ(f.record(1), "pending|NULL|NULL");
  EXPECT_TRUE(log.messages().empty());
}

// The engine with every store on a test database, a fixed wall clock, and the opt-in extras.
struct ExtrasEngine {
  ExtrasEngine(testing::TestDatabase& db, PricingExtras extras, std::string callbackURL = "http://shop.example/cb")
      : tokens(db.db()), goods(db.db()), settings(db.db()), attempts(db.db()),
        svc(0, std::move(callbackURL), tokens, goods, settings, shop, shop, {},
            {.repository = &attempts, .wallNow = [this] { return wall; }}, extras) {
    db.sql("INSERT INTO lorvo_token (username, token, is_enable) VALUES ('s', 'tok', 1)");
  }
  std::chrono::system_clock::time_point wall = std::chrono::sys_days{std::chrono::year{2024} / 6 / 1} + 12h;
  ScriptedShop shop;
  repository::TokenRepository tokens;
  repository::GoodsRepository goods;
  repository::ConfigRepository settings;
  repository::AttemptRepository attempts;
  GoodsService svc;
};

// With the outbox, the cycle queues its price and posts nothing itself; its record says the
// callback is pending and the outbox knows which record to write each try into.
TEST(Outbox, TheCycleQueuesItsPriceInsteadOfPosting) {
  testing::TestDatabase db;
  db.sql(database::kOutboxSchemaScript);
  db.sql(kInsertBook + ") VALUES"
         " ('978', '', '', '', '', 0, 'A1', 'u', 0, 5, 1)");
  repository::OutboxRepository outbox(db.db());
  ScriptedShop deliveryShop;
  repository::AttemptRepository attempts(db.db());
  CallbackOutbox delivery(outbox, &attempts, deliveryShop, "http://shop.example/cb", 3);
  ExtrasEngine e(db, {.outbox = &delivery});
  testing::LogCapture log;
  e.svc.syncGoodsPricing();
  EXPECT_TRUE(e.shop.posted.empty());
  EXPECT_EQ(testing::firstRow(db.path(), "SELECT callback, sale_price, cost FROM pricing_attempt"), "pending|2500|500");
  EXPECT_EQ(testing::firstRow(db.path(), "SELECT goods_id, attempt_id, out_id, sale_price, cost, tries FROM "
                                         "callback_outbox"),
            "1|1|A1|2500|500|0");
  EXPECT_EQ(delivery.deliverDue(), 1);
  EXPECT_EQ(testing::firstRow(db.path(), "SELECT callback, callback_status FROM pricing_attempt"), "sent|200");
}

// Repricing: a book priced longer ago than the setting is searched again once no unpriced book
// waits; its price is posted again only when it changed.
TEST(Reprice, AnOldPriceIsSearchedAgainAfterTheQueueAndPostedOnlyWhenChanged) {
  struct Case {
    const char* name;
    const char* listing;  // the price found now
    const char* callback;
    size_t posted;
  };
  const Case cases[] = {
      {"same price", "30.00", "unchanged", 0},
      {"moved", "27.00", "sent", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestDatabase db;
    db.sql(database::kRepriceSchemaScript);
    // Priced 3 hours before the engine's noon; another priced 1 hour before; one never priced.
    db.sql(kInsertBook + ", "
           "price, shipping_fee, final_price, updated_at) VALUES "
           "('old', '', '', '', '', 0, 'O', 'u', 0, 0, 1, 30, 0, 30, '2024-06-01 09:00:00'), "
           "('recent', '', '', '', '', 0, 'R', 'u', 0, 0, 1, 30, 0, 30, '2024-06-01 11:00:00'), "
           "('new', '', '', '', '', 0, 'N', 'u', 0, 0, 1, NULL, NULL, NULL, '2024-06-01 08:00:00')");
    ExtrasEngine e(db, {.repriceAfterHours = 2});
    e.shop.price = c.listing;
    testing::LogCapture log;
    e.svc.syncGoodsPricing();  // the never-priced book first
    EXPECT_EQ(testing::firstRow(db.path(), "SELECT goods_id FROM pricing_attempt ORDER BY id DESC"), "3");
    e.svc.syncGoodsPricing();
    EXPECT_EQ(testing::firstRow(db.path(), "SELECT goods_id, callback FROM pricing_attempt ORDER BY id DESC"),
              std::string("1|") + c.callback);
    EXPECT_EQ(e.shop.posted.size(), 1 + c.posted);
    EXPECT_EQ(testing::firstRow(db.path(), "SELECT final_price FROM goods_pricing WHERE id = 1"),
              std::string(c.listing).substr(0, 2) + ".0");
    // Now every price is younger than two hours: nothing is picked.
    e.svc.syncGoodsPricing();
    EXPECT_EQ(e.shop.searches, 2);
    if (c.posted == 0) {
      const auto lines = log.messages();
      EXPECT_NE(std::find(lines.begin(), lines.end(), "定时任务[1]价格未变, 不回调: final_price=30.00"), lines.end());
    }
  }
}

// Adaptive repricing through the cycle: what each search found sets when the book is due again,
// counted from the cycle's start (noon), with reprice_after_hours 4.
TEST(Reprice, AdaptiveDueTimeFollowsWhatTheSearchFound) {
  struct Case {
    const char* name;
    const char* stored;     // the book's final price and floor before, as SQL
    const char* minPrice;
    int unchangedBefore;
    const char* listing;    // the price found now
    const char* dueAfter;   // due_at|unchanged
  };
  const Case cases[] = {
      {"first price", "NULL", "1", 0, "30.00", "2024-06-01 16:00:00|0"},
      {"moved", "30", "1", 2, "27.00", "2024-06-01 13:00:00|0"},
      {"unchanged once", "30", "1", 0, "30.00", "2024-06-01 16:00:00|1"},
      {"unchanged the third time", "30", "1", 2, "30.00", "2024-06-02 04:00:00|3"},
      {"unchanged, at the cap", "30", "1", 3, "30.00", "2024-06-02 20:00:00|4"},
      {"held at the floor by a market below, though the price moved", "30", "40", 1, "27.00",
       "2024-06-01 20:00:00|2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestDatabase db;
    db.sql(database::kRepriceSchemaScript);
    db.sql(kInsertBook + ", price, shipping_fee, final_price, updated_at) VALUES ('978', '', '', '', '', 0, 'A1', "
           "'u', 0, 0, " + c.minPrice + ", " + c.stored + ", 0, " + c.stored + ", '2024-06-01 00:00:00')");
    // As at a start: the priced book gets its due time.
    db.sql(database::adaptiveRepriceSchema(4));
    db.sql(std::string("UPDATE goods_reprice_due SET due_at = '2024-06-01 11:00:00', unchanged = ") +
           std::to_string(c.unchangedBefore));
    repository::RepriceDueRepository dues(db.db());
    ExtrasEngine e(db, {.repriceAfterHours = 4, .repriceDue = &dues});
    e.shop.price = c.listing;
    e.svc.syncGoodsPricing();
    EXPECT_EQ(e.shop.searches, 1);
    EXPECT_EQ(testing::firstRow(db.path(), "SELECT due_at, unchanged FROM goods_reprice_due"), c.dueAfter);
  }
}

// The seller's answer to a held price when the service cannot act on it: the proposal stays in
// the review list to be answered again, and nothing reaches the shop. A book without a price whose
// proposal is rejected, with no new price set, counts one failure and stays without a price.
TEST(Review, AnAnswerThatCannotBeAppliedLeavesTheProposalWaiting) {
  struct Case {
    const char* name;
    const char* stored;     // the book's final price before, as SQL
    const char* breakSql;   // what the service meets when the seller answers
    bool approve;
    bool applied;           // the answer took effect
    const char* rowAfter;   // final_price|fail_count
    size_t posted;
  };
  const Case cases[] = {
      {"approve, the row cannot be written", "30",
       "CREATE TRIGGER no_update BEFORE UPDATE ON goods_pricing BEGIN SELECT RAISE(ABORT, 'read-only'); END", true,
       false, "30.0|0", 0},
      {"reject, the settings cannot be read", "30", "DROP TABLE lorvo_config", false, false, "30.0|0", 0},
      {"approve", "30", "", true, true, "10.0|0", 1},
      {"reject, kept price", "30", "", false, true, "30.0|1", 0},
      {"reject, no price and no new price", "NULL", "", false, true, "NULL|1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestDatabase db;
    db.sql(database::kReviewSchemaScript);
    db.sql(kInsertBook + ", price, shipping_fee, final_price) VALUES ('978', '', '', '', '', 0, 'A1', 'u', 0, 0, 1, " +
           c.stored + ", 0, " + c.stored + ")");
    repository::ReviewRepository review(db.db());
    repository::HeldPrice held;
    held.goodsId = 1;
    held.price = 10;
    held.finalPrice = 10;
    held.guard = "maxDrop";
    held.reason = "降幅67%超过30%";
    held.heldAt = "2024-06-01 12:00:00";
    ASSERT_TRUE(review.hold(held));
    config::PriceGuards guards;
    guards.maxDropPercent = 30;
    ExtrasEngine e(db, {.guards = guards, .review = &review});
    ASSERT_NE(e.svc.review(), nullptr);
    if (*c.breakSql) db.sql(c.breakSql);
    testing::LogCapture log;
    auto done = c.approve ? e.svc.review()->approve(1) : e.svc.review()->reject(1);
    EXPECT_EQ(done.has_value(), c.applied) << (done ? "" : done.error().message());
    if (done) {
      EXPECT_EQ(*done, PriceReview::Result::applied);
    }
    EXPECT_EQ(testing::firstRow(db.path(), "SELECT COUNT(*) FROM price_review"), c.applied ? "0" : "1");
    EXPECT_EQ(testing::firstRow(db.path(), "SELECT final_price, fail_count FROM goods_pricing"), c.rowAfter);
    EXPECT_EQ(e.shop.postedCount(), c.posted);
  }
}

// While the seller's approval of a first price is being applied (here, while the shop is being
// told), the book is still passed by: the cycle cannot search and price it a second time.
TEST(Review, TheBookStaysOutOfThePickUntilTheAnswerIsApplied) {
  testing::TestDatabase db;
  db.sql(database::kReviewSchemaScript);
  db.sql(kInsertBook + ") VALUES ('978', '', '', '', '', 0, 'A1', 'u', 0, 0, 1)");
  repository::ReviewRepository review(db.db());
  repository::HeldPrice held;
  held.goodsId = 1;
  held.price = 10;
  held.finalPrice = 10;
  held.guard = "outlier";
  ASSERT_TRUE(review.hold(held));
  config::PriceGuards guards;
  guards.outlierPercent = 50;
  ExtrasEngine e(db, {.guards = guards, .review = &review});
  e.goods.holdBooksIn("price_review");
  std::optional<bool> pickedMeanwhile;
  e.shop.beforeAnswer = [&](size_t) {
    auto next = e.goods.nextToPrice(std::nullopt);
    pickedMeanwhile = next && *next && (*next)->goods.id == 1;
  };
  testing::LogCapture log;
  auto done = e.svc.review()->approve(1);
  ASSERT_TRUE(done) << done.error().message();
  ASSERT_TRUE(pickedMeanwhile.has_value());
  EXPECT_FALSE(*pickedMeanwhile);
  EXPECT_EQ(testing::firstRow(db.path(), "SELECT COUNT(*) FROM price_review"), "0");
  EXPECT_EQ(testing::firstRow(db.path(), "SELECT final_price FROM goods_pricing"), "10.0");
}

// How the marketplace answers a search that gives no listing, as the client reports it.
SearchOutcome refusedSearch() {
  return {.url = "https://search.example/",
          .status = 200,
          .body = R"({"status":0,"errType":"NOT_LOGIN","message":"请先登录"})",
          .listing = pricing::fail("错误信息: 请先登录，状态码: NOT_LOGIN"),
          .failure = model::search_failure::kRefused,
          .refusal = model::MarketRefusal{.status = 0, .errType = "NOT_LOGIN", .message = "请先登录"},
          .listings = SearchListings{}};
}
SearchOutcome noListing() {
  return {.url = "https://search.example/",
          .status = 200,
          .body = "{}",
          .listing = pricing::fail("查询失败，没有数据！"),
          .failure = model::search_failure::kNoListing,
          .refusal = std::nullopt,
          .listings = SearchListings{}};
}

// A book that has a price keeps it when its new search gives no usable price, whatever the new
// price setting: nothing is stored or posted, one failure is counted, and the record says why and
// which price was kept. The book comes up again in its turn. Both ways a priced book is searched
// again: its price grew old, or the seller asked for it ("reprice now").
TEST(Reprice, APricedBookWhoseSearchFailsKeepsItsPrice) {
  struct Case {
    const char* name;
    std::optional<SearchOutcome> search;  // nullopt: a listing at 3.00 that the margins eat
    const char* record;  // outcome|search_failure|market_status|market_err_type|market_message|kept_price|final
    const char* line;
  };
  const Case cases[] = {
      {"refused", refusedSearch(), "refused|refused|0|NOT_LOGIN|请先登录|254.5|NULL",
       "定时任务[1]查询Lorvo失败(fail_count=1): 错误信息: 请先登录，状态码: NOT_LOGIN, 保留价格 254.50"},
      {"no listing", noListing(), "failed|no_listing|NULL|NULL|NULL|254.5|NULL",
       "定时任务[1]查询Lorvo失败(fail_count=1): 查询失败，没有数据！, 保留价格 254.50"},
      {"unusable price", std::nullopt, "failed|NULL|NULL|NULL|NULL|254.5|0.0",
       "定时任务[1]计算价格无效(final_price=0.00, fail_count=1), 保留价格 254.50"},
  };
  for (const Case& c : cases) {
    for (bool requeued : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (requeued ? ", requeued" : ", repricing"));
      testing::TestDatabase db;
      db.sql(database::kRepriceSchemaScript);
      // The fallback is set, and the floor is 0 so that margins of 5 eat a listing of 3.00.
      db.sql("INSERT INTO lorvo_config (id, new_price, placeholder_down_price, min_shipping_fee, min_price, "
             "query_index) VALUES (1, 9.9, 0, 0, 0, 0)");
      db.sql(kInsertBook + ", price, shipping_fee, final_price, updated_at) VALUES "
             "('978', '', '', '', '', 0, 'P', 'u', 0, 5, 0, 250, 9.5, 254.5, '2024-06-01 09:00:00')");
      ExtrasEngine e(db, {.repriceAfterHours = requeued ? 0.0 : 2.0});
      e.shop.failure = c.search;
      e.shop.price = "3.00";
      if (requeued) {
        ASSERT_TRUE(e.goods.Requeue(1));
      }
      testing::LogCapture log;
      e.svc.syncGoodsPricing();
      EXPECT_EQ(e.shop.searches, 1);
      EXPECT_TRUE(e.shop.posted.empty());
      EXPECT_EQ(log.messages(), std::vector<std::string>{c.line});
      EXPECT_EQ(testing::firstRow(db.path(), "SELECT price, shipping_fee, final_price, fail_count FROM goods_pricing"),
                "250.0|9.5|254.5|1");
      EXPECT_EQ(testing::firstRow(db.path(), "SELECT outcome, search_failure, market_status, market_err_type, "
                                             "market_message, kept_price, final_price FROM pricing_attempt"),
                c.record);
      // Searched once: the request is used up, and a failure just now is no reason to search again.
      e.svc.syncGoodsPricing();
      EXPECT_EQ(e.shop.searches, 1);
    }
  }
}

// Books nobody can find rest between their searches while repricing is on, so the books due for
// repricing get their turns: with 20 of each and a tick a second, every due book is priced again
// in the first 40 ticks, and in 200 s an unfindable book is searched twice (after its first
// failure it rests 2 minutes, after the second 4).
TEST(Reprice, FailingBooksRestSoThatDueBooksGetTheirTurns) {
  testing::TestDatabase db;
  db.sql(database::kRepriceSchemaScript);
  for (int i = 0; i < 20; ++i) {
    db.sql(kInsertBook + ", price, shipping_fee, final_price, updated_at) VALUES ('due" + std::to_string(i) +
           "', '', '', '', '', 0, 'D', 'u', 0, 0, 1, 30, 0, 30, '2000-01-01 00:00:00')");
    db.sql(kInsertBook + ") VALUES ('lost" + std::to_string(i) + "', '', '', '', '', 0, 'L', 'u', 0, 0, 1)");
  }
  ExtrasEngine e(db, {.repriceAfterHours = 1});
  // The failures are stamped with the database's own clock: the engine's runs from the same now.
  e.wall = std::chrono::system_clock::now();
  e.shop.failure = noListing();
  e.shop.failingIsbns = "lost";
  e.shop.price = "31.00";
  testing::LogCapture log;
  for (int tick = 0; tick < 40; ++tick, e.wall += 1s) e.svc.syncGoodsPricing();
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM goods_pricing WHERE isbn LIKE 'due%' AND final_price = 31"), 20);
  for (int tick = 40; tick < 200; ++tick, e.wall += 1s) e.svc.syncGoodsPricing();
  EXPECT_EQ(db.scalar("SELECT MAX(fail_count) FROM goods_pricing WHERE isbn LIKE 'lost%'"), 2);
  EXPECT_EQ(db.scalar("SELECT MIN(fail_count) FROM goods_pricing WHERE isbn LIKE 'lost%'"), 2);
  EXPECT_EQ(e.shop.searches, 20 + 2 * 20);
}

// Without repricing the order stays: the book with the fewest failures first, however recent.
TEST(Reprice, WithoutItFailingBooksAreSearchedInTheUsualOrder) {
  testing::TestDatabase db;
  db.sql(kInsertBook + ") VALUES ('lost', '', '', '', '', 0, 'L', 'u', 0, 0, 1)");
  ExtrasEngine e(db, {});
  e.shop.failure = noListing();
  testing::LogCapture log;
  for (int tick = 0; tick < 5; ++tick) e.svc.syncGoodsPricing();
  EXPECT_EQ(e.shop.searches, 5);
  EXPECT_EQ(db.scalar("SELECT fail_count FROM goods_pricing"), 5);
}

// A token list that cannot be read is no empty pool: the log keeps its line, and the record says
// what the database answered.
TEST(CycleRecord, AnUnreadableTokenListIsRecordedWithItsCause) {
  testing::TestDatabase db;
  db.sql(kInsertBook + ") VALUES ('978', '', '', '', '', 0, 'A', 'u', 0, 0, 1)");
  ExtrasEngine e(db, {});
  db.sql("DROP TABLE lorvo_token");
  testing::LogCapture log;
  e.svc.syncGoodsPricing();
  EXPECT_EQ(log.messages(), std::vector<std::string>{"定时任务[1]查询Lorvo失败(fail_count=1): 没有可用的token"});
  const std::string error = testing::firstRow(db.path(), "SELECT outcome, error FROM pricing_attempt");
  EXPECT_TRUE(error.starts_with("no_token|没有可用的token: ")) << error;
  EXPECT_NE(error.find("no such table: lorvo_token"), std::string::npos) << error;
}

// The pick stays one statement that reads an index range, never a scan of the goods table.
TEST(Reprice, ThePickReadsIndexes) {
  testing::TestDatabase db;
  db.sql(database::kRepriceSchemaScript);
  std::string plan;
  auto st = db.db().query(
      "EXPLAIN QUERY PLAN SELECT id FROM goods_pricing WHERE final_price IS NOT NULL AND final_price <> 0 AND "
      "updated_at < ?1 ORDER BY updated_at ASC LIMIT 1",
      {std::string_view("2024-06-01 00:00:00")}, [&](const database::Row& row) -> Status {
        plan += row.text(3).value_or("") + "\n";
        return {};
      });
  ASSERT_TRUE(st);
  EXPECT_NE(plan.find("idx_goods_pricing_reprice"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

// Without the settings the engine picks and posts exactly as before: a priced book is never
// searched again, however old its price.
TEST(Reprice, OffLeavesPricedBooksAlone) {
  testing::TestDatabase db;
  db.sql(kInsertBook + ", "
         "final_price, updated_at) VALUES ('old', '', '', '', '', 0, 'O', 'u', 0, 0, 1, 30, '2000-01-01 00:00:00')");
  ExtrasEngine e(db, {});
  e.svc.syncGoodsPricing();
  EXPECT_EQ(e.shop.searches, 0);
  EXPECT_FALSE(e.svc.repriceRules());
}

}  // namespace
}  // namespace pricing::service

namespace pricing::handler {
namespace {

// The seller's answers to held prices: a body that is not a list of book ids is refused before
// any proposal is touched; good ids are answered one by one, in the order given, an unknown one
// as notFound.
TEST(ReviewRoute, RefusesABadBodyBeforeAnythingChangesAndAnswersEachId) {
  struct Case {
    const char* name;
    const char* contentType;
    std::string body;
    int64_t code;
    const char* message;       // or the data for code 200
    const char* waitingAfter;  // the goods_id of the proposals left, as SQL lists them
  };
  const Case cases[] = {
      {"a form", "application/x-www-form-urlencoded", "ids=1", 400, nullptr, "1,2"},
      {"not JSON", "application/json", "{ids:[1]}", 400, nullptr, "1,2"},
      {"no ids", "application/json", R"({})", 400, "ids: missing", "1,2"},
      {"ids not a list", "application/json", R"({"ids":1})", 400, "ids: an array of goods ids is needed", "1,2"},
      {"no id in the list", "application/json", R"({"ids":[]})", 400, "ids: 1 to 1000 ids, 0 given", "1,2"},
      {"a bad id after a good one", "application/json", R"({"ids":[1,"2"]})", 400, "ids[1]: not a goods id: string",
       "1,2"},
      {"an id of 0", "application/json", R"({"ids":[2,0]})", 400, "ids[1]: not a goods id: 0", "1,2"},
      {"answered in order", "application/json", R"({"ids":[2,9,1]})", 200,
       R"({"results":[{"id":2,"result":"applied"},{"id":9,"result":"notFound"},{"id":1,"result":"applied"}]})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestDatabase db;
    db.sql(database::kReviewSchemaScript);
    db.sql(service::kInsertBook + ", final_price) VALUES ('1', '', '', '', '', 0, 'A1', 'u', 0, 0, 1, 30), "
           "('2', '', '', '', '', 0, 'A2', 'u', 0, 0, 1, 30)");
    repository::ReviewRepository review(db.db());
    for (int64_t id : {1, 2}) {
      repository::HeldPrice held;
      held.goodsId = id;
      held.price = 10;
      held.finalPrice = 10;
      held.guard = "maxDrop";
      held.reason = "降幅67%超过30%";
      ASSERT_TRUE(review.hold(held));
    }
    config::PriceGuards guards;
    guards.maxDropPercent = 30;
    service::ExtrasEngine e(db, {.guards = guards, .review = &review});
    ReviewHandler handler(review, *e.svc.review());
    net::Request req;
    req.method = "POST";
    req.headers.add("Content-Type", c.contentType);
    req.body = c.body;
    net::Response res;
    testing::LogCapture log;
    handler.Reject(req, res);
    auto answer = net::parseJson(res.body);
    ASSERT_TRUE(answer) << res.body;
    int64_t code = 0;
    ASSERT_TRUE(net::JsonFields(*answer).int64("code", code));
    EXPECT_EQ(code, c.code) << res.body;
    if (c.code == 200) {
      EXPECT_NE(res.body.find(std::string("\"data\":") + c.message), std::string::npos) << res.body;
    } else if (c.message) {
      std::string message;
      ASSERT_TRUE(net::JsonFields(*answer).string("message", message));
      EXPECT_EQ(message, c.message);
    }
    EXPECT_EQ(testing::firstRow(db.path(), "SELECT group_concat(goods_id) FROM (SELECT goods_id FROM price_review "
                                           "ORDER BY goods_id)"),
              *c.waitingAfter ? c.waitingAfter : "NULL");
  }
}

// The review list pages oldest first: limit cuts a page, next is the cursor for the one after.
TEST(ReviewRoute, ListsOldestFirstAPageAtATime) {
  testing::TestDatabase db;
  db.sql(database::kReviewSchemaScript);
  db.sql(service::kInsertBook + ") VALUES ('1', 'B1', '', '', '', 0, 'A1', 'u', 0, 0, 1), "
         "('2', 'B2', '', '', '', 0, 'A2', 'u', 0, 0, 1), ('3', 'B3', '', '', '', 0, 'A3', 'u', 0, 0, 1)");
  repository::ReviewRepository review(db.db());
  for (int64_t id : {3, 1, 2}) {
    repository::HeldPrice held;
    held.goodsId = id;
    held.finalPrice = 10;
    held.guard = "outlier";
    ASSERT_TRUE(review.hold(held));
  }
  config::PriceGuards guards;
  guards.outlierPercent = 50;
  service::ExtrasEngine e(db, {.guards = guards, .review = &review});
  ReviewHandler handler(review, *e.svc.review());
  struct Page {
    int64_t code = 0;
    std::vector<int64_t> ids;
    std::string next;  // the cursor, or "null"
  };
  auto page = [&](const std::string& query) {
    net::Request req;
    req.method = "GET";
    req.rawQuery = query;
    net::Response res;
    handler.List(req, res);
    Page p;
    auto answer = net::parseJson(res.body);
    if (!answer || !net::JsonFields(*answer).int64("code", p.code)) return p;
    const net::JsonValue* data = net::JsonFields(*answer).value("data");
    if (!data) return p;
    if (const net::JsonValue* items = net::JsonFields(*data).value("items"))
      for (const net::JsonValue& item : items->items) {
        int64_t id = 0;
        if (net::JsonFields(item).int64("id", id)) p.ids.push_back(id);
      }
    const net::JsonValue* n = net::JsonFields(*data).value("next");  // null reads as absent
    p.next = n ? std::to_string(n->integer) : "null";
    return p;
  };
  const Page first = page("limit=2");
  EXPECT_EQ(first.code, 200);
  EXPECT_EQ(first.ids, (std::vector<int64_t>{3, 1}));
  const Page second = page("limit=2&after=" + first.next);
  EXPECT_EQ(second.ids, (std::vector<int64_t>{2}));
  EXPECT_EQ(second.next, "null");
  for (const char* bad : {"limit=0", "limit=x", "after=-1"}) EXPECT_EQ(page(bad).code, 400) << bad;
}

// Resend: the stored price goes out now, whatever the retry setting; every refusal names why.
TEST(ResendRoute, PostsTheStoredPriceOrSaysWhyNot) {
  struct Case {
    const char* name;
    std::string body;
    const char* callbackURL;
    Result<int> shop;
    int64_t code;
    const char* message;
    bool clientLeft = false;
  };
  const Case cases[] = {
      {"priced", R"({"id":1})", "http://shop.example/cb", 200, 200, "success"},
      {"refused", R"({"id":1})", "http://shop.example/cb", 500, 502, "callback refused: status 500"},
      {"unreachable", R"({"id":1})", "http://shop.example/cb", pricing::fail("refused"), 502, "callback failed: refused"},
      {"not priced", R"({"id":2})", "http://shop.example/cb", 200, 409, "goods 2 has no price to send yet"},
      {"unknown", R"({"id":9})", "http://shop.example/cb", 200, 404, "goods 9 not found"},
      {"no callback address", R"({"id":1})", "", 200, 409, "callback_url: not set"},
      {"no id", R"({})", "http://shop.example/cb", 200, 400, "id: missing"},
      {"id as text", R"({"id":"1"})", "http://shop.example/cb", 200, 400, "id: not an integer"},
      {"client left", R"({"id":1})", "http://shop.example/cb", 200, 499, "the client left: goods 1 not sent", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestDatabase db;
    db.sql(service::kInsertBook + ", final_price) VALUES ('1', '', '', '', '', 0, 'A1', 'u', 0, 5, 1, 25.8), "
           "('2', '', '', '', '', 0, 'A2', 'u', 0, 5, 1, NULL)");
    db.sql("INSERT INTO pricing_attempt (goods_id, started_at, outcome, callback) VALUES "
           "(1, '2024-06-01T12:00:00.000Z', 'priced', 'failed')");
    service::ExtrasEngine e(db, {}, c.callbackURL);
    e.shop.answers = {c.shop};
    CallbackHandler handler(e.svc);
    net::Request req;
    req.method = "POST";
    req.headers.add("Content-Type", "application/json");
    req.body = c.body;
    if (c.clientLeft) req.clientGone = [] { return true; };
    net::Response res;
    testing::LogCapture log;
    handler.Resend(req, res);
    auto answer = net::parseJson(res.body);
    ASSERT_TRUE(answer) << res.body;
    int64_t code = 0;
    std::string message;
    ASSERT_TRUE(net::JsonFields(*answer).int64("code", code));
    ASSERT_TRUE(net::JsonFields(*answer).string("message", message));
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(message, c.message);
    const bool posted = c.code == 200 || c.code == 502;
    ASSERT_EQ(e.shop.posted.size(), posted ? 1u : 0u);
    if (posted) {
      EXPECT_EQ(e.shop.posted[0].salePrice, 2580);
      EXPECT_EQ(e.shop.posted[0].cost, 500);
      EXPECT_NE(res.body.find(R"("salePrice":2580,"cost":500)"), std::string::npos) << res.body;
      EXPECT_EQ(testing::firstRow(db.path(), "SELECT callback_error FROM pricing_attempt").rfind("resend: ", 0), 0u);
    }
  }
}

using namespace std::chrono_literals;

template <class Pred>
bool within(std::chrono::milliseconds limit, Pred pred) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  return pred();
}

// A resend on a worker, as the route runs it: its client's presence is a flag of the test's.
struct ResendCall {
  explicit ResendCall(CallbackHandler& h, int id = 1) : handler(h) {
    req.method = "POST";
    req.headers.add("Content-Type", "application/json");
    req.body = "{\"id\":" + std::to_string(id) + "}";
    req.clientGone = [this] { return left.load(); };
  }
  // The answer's code and message.
  std::string run() {
    net::Response res;
    handler.Resend(req, res);
    auto answer = net::parseJson(res.body);
    int64_t code = 0;
    std::string message;
    if (!answer || !net::JsonFields(*answer).int64("code", code) || !net::JsonFields(*answer).string("message", message))
      return "unreadable: " + res.body;
    return std::to_string(code) + " " + message;
  }
  CallbackHandler& handler;
  net::Request req;
  std::atomic<bool> left{false};
};

// The book's price as it is stored and queued.
const char* kPricedBooks = ", final_price) VALUES ('1', '', '', '', '', 0, 'A1', 'u', 0, 5, 1, 25.8), "
                           "('2', '', '', '', '', 0, 'A2', 'u', 0, 5, 1, 19.9)";

// While a resend of a book hangs on the shop, another resend of the same book is refused at once
// and posts nothing; another book's is not held up; once the first is answered, the book may be
// sent again.
TEST(ResendRoute, OneResendOfABookAtATime) {
  testing::TestDatabase db;
  db.sql(service::kInsertBook + kPricedBooks);
  service::ExtrasEngine e(db, {});
  testing::Gate shopHangs;
  e.shop.beforeAnswer = [&](size_t n) {
    if (n == 1) shopHangs.pass();
  };
  CallbackHandler handler(e.svc);
  testing::LogCapture log;
  ResendCall first(handler), again(handler), other(handler, 2), later(handler);
  std::string firstAnswer;
  std::jthread hanging([&] { firstAnswer = first.run(); });
  ASSERT_TRUE(shopHangs.arrived(1));
  EXPECT_EQ(again.run(), "409 goods 1: a resend of its price is already being sent");
  EXPECT_EQ(other.run(), "200 success");
  EXPECT_EQ(e.shop.postedCount(), 2u);
  shopHangs.open();
  hanging.join();
  EXPECT_EQ(firstAnswer, "200 success");
  EXPECT_EQ(later.run(), "200 success");
  ASSERT_EQ(e.shop.postedCount(), 3u);
  EXPECT_EQ(e.shop.posted[0].salePrice, 2580);
  EXPECT_EQ(e.shop.posted[1].salePrice, 1990);
  EXPECT_EQ(e.shop.posted[2].salePrice, 2580);
}

// With the outbox, a resend waits while the outbox's own try is out to a shop that hangs. If its
// client leaves meanwhile, it is dropped when its turn comes: the shop gets the price once, from
// the outbox, and the next resend of the book is taken again.
TEST(ResendRoute, AResendWaitingBehindTheOutboxIsDroppedWhenItsClientLeaves) {
  testing::TestDatabase db;
  db.sql(database::kOutboxSchemaScript);
  db.sql(service::kInsertBook + kPricedBooks);
  repository::OutboxRepository outbox(db.db());
  repository::AttemptRepository attempts(db.db());
  service::ScriptedShop shop;
  testing::Gate shopHangs;
  shop.beforeAnswer = [&](size_t n) {
    if (n == 1) shopHangs.pass();
  };
  service::CallbackOutbox delivery(outbox, &attempts, shop, "http://shop.example/cb", 3);
  service::ExtrasEngine e(db, {.outbox = &delivery});
  CallbackHandler handler(e.svc);
  testing::LogCapture log;
  ASSERT_TRUE(delivery.enqueue(1, std::nullopt, service::kPrice));
  std::jthread outboxTry([&] { EXPECT_EQ(delivery.deliverDue(), 1); });
  ASSERT_TRUE(shopHangs.arrived(1));

  ResendCall waiting(handler), again(handler), later(handler);
  std::string waitingAnswer;
  std::jthread resend([&] { waitingAnswer = waiting.run(); });
  // The resend is past its first look at the client and waits for the try in flight.
  ASSERT_TRUE(within(10s, [&] {
    auto m = log.messages();
    return std::find(m.begin(), m.end(), "商品[1]重新发送回调") != m.end();
  }));
  EXPECT_EQ(again.run(), "409 goods 1: a resend of its price is already being sent");
  waiting.left = true;
  shopHangs.open();
  resend.join();
  outboxTry.join();
  EXPECT_EQ(waitingAnswer, "499 the client left: goods 1 not sent");
  EXPECT_EQ(shop.postedCount(), 1u);
  auto m = log.messages();
  EXPECT_NE(std::find(m.begin(), m.end(), "商品[1]重新发送回调已取消: 客户端已断开"), m.end());

  EXPECT_EQ(later.run(), "200 success");
  EXPECT_EQ(shop.postedCount(), 2u);
}

}  // namespace
}  // namespace pricing::handler
