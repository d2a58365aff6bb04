// The attention list: each rule on the facts alone (an item appears with its cause and is gone
// with it), and the facts as the records and the stock give them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handler/attention_handler.hpp"
#include "repository/attention_repository.hpp"
#include "service/attention.hpp"
#include "support/test_db.hpp"

namespace pricing::service {
namespace {

// Keeps the order attentionItems gives, so comparing the result with a list of kinds checks which
// items appear and in what order they stand.
std::vector<std::string> kinds(const AttentionFacts& f) {
  std::vector<std::string> out;
  for (const auto& it : attentionItems(f)) out.push_back(it.kind);
  return out;
}

// A calm stock: one token that searches, a shop that answers, nothing failing.
AttentionFacts calm() {
  AttentionFacts f;
  f.enabledTokens.push_back({.id = 1, .username = "小李", .refusedInARow = 0, .since = std::nullopt, .message = std::nullopt});
  // Half of a 100 GiB disk is free, far from both low-disk cases in the table below. The ull
  // suffix makes the shift 64 bits wide; 50 << 30 would overflow a 32-bit int.
  f.diskFreeBytes = 50ull << 30;
  f.diskTotalBytes = 100ull << 30;
  return f;
}

TEST(Attention, EachItemAppearsWithItsCauseAndGoesWithIt) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table can capture nothing: a row may change
    // only the facts it is handed.
    void (*cause)(AttentionFacts&);
    std::vector<std::string> kinds;
  };
  // Rows sit on both sides of a limit where there is one: two failed callbacks in a row give no
  // item and three give shop_failing, a held count of 0 gives none and 2 gives held. An unread
  // disk size gives no item either, rather than counting as 0 bytes free.
  const Case cases[] = {
      {"all well", [](AttentionFacts&) {}, {}},
      {"no enabled token", [](AttentionFacts& f) { f.enabledTokens.clear(); }, {"no_token"}},
      {"the only token refused",
       [](AttentionFacts& f) {
         // With no other enabled token left, the refusal gives two items, pricing_stopped first.
         // In the next row a second token is refused while the first still works, and only
         // token_refused remains.
         f.enabledTokens[0].refusedInARow = 2;
         f.enabledTokens[0].message = "请先登录";
       },
       {"pricing_stopped", "token_refused"}},
      {"one of two tokens refused",
       [](AttentionFacts& f) {
         f.enabledTokens.push_back({.id = 2, .username = "备用", .refusedInARow = 1, .since = "t", .message = std::nullopt});
       },
       {"token_refused"}},
      {"two callbacks failed in a row", [](AttentionFacts& f) { f.shop.failedInARow = 2; }, {}},
      {"three callbacks failed in a row", [](AttentionFacts& f) { f.shop.failedInARow = 3; }, {"shop_failing"}},
      {"a price given up", [](AttentionFacts& f) { f.shop.givenUp = 1; }, {"shop_failing"}},
      {"books not found", [](AttentionFacts& f) { f.booksNotFound = 4; }, {"not_found"}},
      {"held prices", [](AttentionFacts& f) { f.held = 2; }, {"held"}},
      {"nothing held", [](AttentionFacts& f) { f.held = 0; }, {}},
      {"a large move", [](AttentionFacts& f) { f.largeMoves.push_back({7, "红楼梦", 40, 1.6, "t"}); }, {"large_move"}},
      {"a price not stored", [](AttentionFacts& f) { f.storeFailedAt = "t"; }, {"database_write"}},
      {"under 256 MiB free", [](AttentionFacts& f) { f.diskFreeBytes = 255ull << 20; }, {"disk_low"}},
      {"1 % of a large disk free",
       [](AttentionFacts& f) {
         // 10 GiB of 1000 GiB is 1 %, yet far more than 256 MiB, so the share of the disk alone
         // brings the item. The total must change too: against the calm 100 GiB the same 10 GiB
         // would be 10 %.
         f.diskTotalBytes = 1000ull << 30;
         f.diskFreeBytes = 10ull << 30;
       },
       {"disk_low"}},
      {"the disk not read", [](AttentionFacts& f) { f.diskFreeBytes.reset(); }, {}},
      {"an alert webhook failing",
       [](AttentionFacts& f) { f.failingWebhooks.push_back({"https://h.example/send?key=abcd…", "wecom", "HTTP 502", "t"}); },
       {"alert_failing"}},
  };
  for (const Case& c : cases) {
    // Each row starts from fresh calm facts, so no cause carries over into the next row.
    AttentionFacts f = calm();
    c.cause(f);
    EXPECT_EQ(kinds(f), c.kinds) << c.name;
  }
}

TEST(Attention, SentencesCarryTheFiguresAndTheAction) {
  // Three causes give four items: the refused token is the only one, so it brings pricing_stopped
  // as well as token_refused, followed by shop_failing and large_move.
  AttentionFacts f = calm();
  f.enabledTokens[0].refusedInARow = 3;
  f.enabledTokens[0].since = "2026-12-18T08:00:00.000Z";
  f.enabledTokens[0].message = "请先登录";
  f.shop.failedInARow = 3;
  f.shop.lastStatus = 503;
  f.largeMoves.push_back({7, "红楼梦", 40, 1.6, "2026-12-18T09:00:00.000Z"});
  const auto items = attentionItems(f);
  // Stops the test here on a wrong count, since the lines below index up to items[3].
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[1].message, "Lorvo 账号 小李 被市场拒绝（请先登录），请重新登录");
  EXPECT_EQ(items[1].since, "2026-12-18T08:00:00.000Z");
  EXPECT_EQ(items[1].action, "#/tokens");
  EXPECT_EQ(items[2].message, "店铺没有收到价格：最近 3 次同步都失败（状态码 503）");
  // The fall is (40 - 1.6) / 40 = 0.96, shown as 96%, and both prices are written with two
  // decimals.
  EXPECT_EQ(items[3].message, "《红楼梦》的价格从 40.00 变为 1.60（降96%）");
  EXPECT_EQ(items[3].action, "#/books/7");
  EXPECT_EQ(items[3].severity, "warning");
}

// The facts from a database: the trailing refusals of each token, the run of failed callbacks, the
// books not found, and the newest move of each book against its price before.
TEST(AttentionFacts, ReadFromTheRecordsAndTheStock) {
  testing::TestDatabase db;
  // Token 3 is not enabled and must be left out, which is why two tokens are expected below.
  db.sql("INSERT INTO lorvo_token (id, username, token, is_enable) VALUES (1, 'a', 'x', 1), (2, 'b', 'y', 1), "
         "(3, 'c', 'z', 0)");
  // Book 2 has failed three times and book 3 twice; just one of them is expected to count as not
  // found.
  db.sql("INSERT INTO goods_pricing (id, isbn, book_name, final_price, fail_count) VALUES (1, '1', '甲', 1.6, 0), "
         "(2, '2', '乙', NULL, 3), (3, '3', '丙', NULL, 2), (4, '4', '丁', 21, 0)");
  // Token 1: refused, refused after an accepted search; token 2: accepted last. Book 1 fell from
  // 40 to 1.60, book 4 moved by 5 %; the last two callbacks failed after one was sent.
  db.sql("INSERT INTO pricing_attempt (goods_id, started_at, token_id, outcome, search_failure, market_message, "
         "final_price, callback, callback_status) VALUES "
         "(1, '2026-12-18T07:00:00.000Z', 1, 'priced', NULL, NULL, 40, 'sent', 200),"
         "(4, '2026-12-18T07:01:00.000Z', 2, 'priced', NULL, NULL, 20, 'sent', 200),"
         "(2, '2026-12-18T08:00:00.000Z', 1, 'refused', 'refused', '请先登录', NULL, NULL, NULL),"
         "(1, '2026-12-18T08:10:00.000Z', 2, 'priced', NULL, NULL, 1.6, 'failed', 503),"
         "(4, '2026-12-18T08:11:00.000Z', 2, 'priced', NULL, NULL, 21, 'failed', 503),"
         "(3, '2026-12-18T08:20:00.000Z', 1, 'refused', 'refused', '登录已过期', NULL, NULL, NULL)");
  repository::AttentionRepository repo{db.db()};
  handler::AttentionHandler handler{repo,
                                    {.databaseFolder = ".",
                                     .heldCount = nullptr,
                                     .now = [] {
                                       // The clock is fixed at 09:00 on the day of the rows, 50
                                       // minutes after the move of book 1, so the outcome does not
                                       // depend on when the test runs.
                                       return std::chrono::sys_days{std::chrono::December / 18 / 2026} +
                                              std::chrono::hours(9);
                                     }}};
  auto f = handler.readFacts();
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_EQ(f->enabledTokens.size(), 2u);
  // Counted back from the newest search of token 1: refused 08:20, refused 08:00, then priced at
  // 07:00, which ends the run at 2. The start time comes from the oldest refusal in the run and
  // the message from the newest.
  EXPECT_EQ(f->enabledTokens[0].refusedInARow, 2);
  EXPECT_EQ(f->enabledTokens[0].since, "2026-12-18T08:00:00.000Z");
  EXPECT_EQ(f->enabledTokens[0].message, "登录已过期");
  EXPECT_EQ(f->enabledTokens[1].refusedInARow, 0);
  EXPECT_EQ(f->shop.failedInARow, 2);  // the third one back was sent
  // The newest row has no callback at all, yet the run still counts 2: searches that posted
  // nothing neither add to it nor end it.
  EXPECT_EQ(f->shop.lastStatus, 503);
  EXPECT_EQ(f->booksNotFound, 1);
  // Book 4 went from 20 to 21 and stays out; only the fall of book 1 is large enough.
  ASSERT_EQ(f->largeMoves.size(), 1u);
  EXPECT_EQ(f->largeMoves[0].goodsId, 1);
  EXPECT_EQ(f->largeMoves[0].bookName, "甲");
  EXPECT_DOUBLE_EQ(f->largeMoves[0].from, 40);
  EXPECT_DOUBLE_EQ(f->largeMoves[0].to, 1.6);
  EXPECT_FALSE(f->storeFailedAt);
  // The size depends on the machine running the test, so only its presence is checked.
  EXPECT_TRUE(f->diskFreeBytes);
  // A day later the move is no longer news.
  handler::AttentionHandler later{repo,
                                  {.databaseFolder = ".",
                                   .heldCount = nullptr,
                                   .now = [] {
                                     // Now 24 hours and 50 minutes after the move. The rows are
                                     // the same, so its age alone takes it off the list.
                                     return std::chrono::sys_days{std::chrono::December / 19 / 2026} +
                                            std::chrono::hours(9);
                                   }}};
  auto next = later.readFacts();
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->largeMoves.empty());
}

}  // namespace
}  // namespace pricing::service
