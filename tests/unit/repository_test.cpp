#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "repository/config_repository.hpp"
#include "repository/goods_repository.hpp"
#include "repository/reprice_due_repository.hpp"
#include "repository/review_repository.hpp"
#include "database/schema.hpp"
#include "repository/token_repository.hpp"
#include "support/await.hpp"
#include "support/outside_lock.hpp"
#include "support/test_db.hpp"

namespace pricing::repository {
namespace {

class GoodsStore : public ::testing::Test {
 protected:
  int64_t insert(const std::string& isbn) {
    auto id = testing::awaitResult<Result<int64_t>>(
        [&](auto done) { goods.Insert(isbn, "书", "作者", "出版社", "out-" + isbn, "", "u1", 2, 1.0, 5.0, 9.9, done); });
    EXPECT_TRUE(id);
    return id.value_or(0);
  }
  // Rows registered in different seconds, as in real use, without waiting for the clock.
  void setUpdatedAt(int64_t id, const std::string& when) {
    t.sql("UPDATE goods_pricing SET updated_at = '" + when + "' WHERE id = " + std::to_string(id));
  }
  int64_t pick() {
    auto r = goods.GetAllOrderByUpdatedAt();
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r && *r ? (*r)->id : 0;
  }
  testing::TestDatabase t;
  GoodsRepository goods{t.db()};
};

TEST_F(GoodsStore, InsertStoresTextsAndBindsQueryIndexBeforeUserId) {
  auto id = testing::awaitResult<Result<int64_t>>(
      [&](auto done) { goods.Insert("", "", "", "", "", "", "user-7", 3, 0.5, 6, 7, done); });
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 1);
  EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM goods_pricing WHERE isbn = '' AND quality = '' AND user_id = 'user-7' "
                     "AND query_index = 3 AND price IS NULL AND final_price IS NULL AND fail_count = 0 "
                     "AND created_at = updated_at"),
            1);
  auto row = goods.GetAllOrderByUpdatedAt();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->price.value_or(0), 0);
  EXPECT_EQ((*row)->shippingFee.value_or(0), 0);
  EXPECT_EQ((*row)->userId, "user-7");
  EXPECT_EQ((*row)->queryIndex, 3);
  EXPECT_EQ((*row)->leastShipping(), 6);
}

TEST_F(GoodsStore, PickOrderFailuresFirstThenMostRecentlyUpdated) {
  EXPECT_EQ(pick(), 0);  // empty table: no record, no error
  int64_t a = insert("a"), b = insert("b"), c = insert("c");
  setUpdatedAt(a, "2026-01-01 10:00:00");
  setUpdatedAt(b, "2026-01-01 10:00:01");
  setUpdatedAt(c, "2026-01-01 10:00:02");
  EXPECT_EQ(pick(), c);
  ASSERT_TRUE(goods.MarkFailed(c));
  EXPECT_EQ(t.scalar("SELECT fail_count FROM goods_pricing WHERE id = " + std::to_string(c)), 1);
  EXPECT_EQ(pick(), b);
  ASSERT_TRUE(goods.UpdatePrice(b, 10, 2, 12.5));
  EXPECT_EQ(pick(), a);
  ASSERT_TRUE(goods.UpdatePrice(a, 0, 0, 0));  // priced at 0: still waiting, and just updated
  setUpdatedAt(a, "2026-01-01 11:00:00");
  EXPECT_EQ(pick(), a);
  ASSERT_TRUE(goods.UpdatePrice(a, 1, 1, 3));
  EXPECT_EQ(pick(), c);  // only the failed row is left
  ASSERT_TRUE(goods.UpdatePrice(999, 1, 1, 1));  // no such row: success, nothing changes
  EXPECT_TRUE(goods.MarkFailed(999));  // no such row: success, nothing changes
}

// Several cycles at once take the pick's order one book each: the books in a cycle are passed by
// in every part of the pick (asked for again, waiting, due), with repricing rules or without.
TEST_F(GoodsStore, BooksInACycleArePassedBy) {
  const int64_t requeued = insert("r"), waitingOld = insert("a"), waitingNew = insert("b"), due = insert("c");
  setUpdatedAt(waitingOld, "2026-01-01 10:00:00");
  setUpdatedAt(waitingNew, "2026-01-01 11:00:00");
  ASSERT_TRUE(goods.UpdatePrice(requeued, 1, 1, 5));
  ASSERT_TRUE(goods.UpdatePrice(due, 1, 1, 5));
  setUpdatedAt(requeued, "2026-01-01 09:00:00");
  setUpdatedAt(due, "2026-01-01 08:00:00");
  ASSERT_TRUE(goods.Requeue(requeued).value_or(false));
  const RepriceRules rules{.before = "2026-06-01 00:00:00", .now = "2026-06-01 00:00:00", .restCapSeconds = 60};
  for (const auto& r : {std::optional<RepriceRules>(), std::optional(rules)}) {
    std::vector<int64_t> busy;
    for (;;) {
      auto next = goods.nextToPrice(r, busy);
      ASSERT_TRUE(next) << next.error().message();
      if (!*next) break;
      busy.push_back((*next)->goods.id);
    }
    const std::vector<int64_t> want = r ? std::vector<int64_t>{requeued, waitingNew, waitingOld, due}
                                        : std::vector<int64_t>{requeued, waitingNew, waitingOld};
    EXPECT_EQ(busy, want) << (r ? "with repricing" : "without");
  }
}

// With reprice_adaptive each priced book is due at its own time: never-priced books first, then the
// due ones oldest due first; one not yet due is left. A price stored outside the cycle gets a due
// time of its own, books priced before the table existed get one at start, a deleted book loses it.
TEST_F(GoodsStore, AdaptiveRepricingPicksTheOldestDueBehindTheWaiting) {
  const int64_t early = insert("early"), late = insert("late"), notYet = insert("not yet"), old = insert("old");
  for (int64_t id : {early, late, notYet, old}) ASSERT_TRUE(goods.UpdatePrice(id, 1, 1, 5));
  setUpdatedAt(old, "2026-01-01 00:00:00");
  // Priced before the table: due 24 h after its price.
  ASSERT_TRUE(t.db().execScript(database::adaptiveRepriceSchema(24)));
  EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM goods_reprice_due"), 4);
  EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM goods_reprice_due WHERE goods_id = " + std::to_string(old) +
                     " AND due_at = '2026-01-02 00:00:00'"),
            1);
  RepriceDueRepository dues(t.db());
  ASSERT_TRUE(dues.setDue(early, "2026-06-01 08:00:00", 0));
  ASSERT_TRUE(dues.setDue(late, "2026-06-01 09:00:00", 2));
  ASSERT_TRUE(dues.setDue(notYet, "2026-06-01 13:00:00", 1));
  EXPECT_EQ(dues.unchangedCount(late).value_or(std::nullopt), 2);
  EXPECT_EQ(dues.unchangedCount(999).value_or(7), std::nullopt);
  const int64_t waiting = insert("waiting");
  const RepriceRules rules{
      .before = "2020-01-01 00:00:00", .now = "2026-06-01 12:00:00", .restCapSeconds = 60, .adaptive = true};
  std::vector<int64_t> order;
  for (;;) {
    auto next = goods.nextToPrice(rules, order);
    ASSERT_TRUE(next) << next.error().message();
    if (!*next) break;
    order.push_back((*next)->goods.id);
  }
  EXPECT_EQ(order, (std::vector<int64_t>{waiting, old, early, late}));
  EXPECT_EQ(goods.countDueAdaptive(rules.now).value_or(-1), 3);
  const int64_t ids[] = {early, notYet, waiting};
  auto times = dues.dueTimes(ids);
  ASSERT_TRUE(times);
  EXPECT_EQ(*times, (std::map<int64_t, std::string>{{early, "2026-06-01 08:00:00"}, {notYet, "2026-06-01 13:00:00"}}));

  // Priced outside the cycle: a due time of its own; the cycle's is kept once it is there.
  ASSERT_TRUE(goods.UpdatePrice(waiting, 2, 1, 6));
  EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM goods_reprice_due WHERE goods_id = " + std::to_string(waiting)), 1);
  ASSERT_TRUE(goods.UpdatePrice(early, 2, 1, 7));
  EXPECT_EQ(dues.dueTimes(ids)->at(early), "2026-06-01 08:00:00");
  t.sql("DELETE FROM goods_pricing WHERE id = " + std::to_string(early));
  EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM goods_reprice_due WHERE goods_id = " + std::to_string(early)), 0);
}

// A book whose new price waits for review is passed over by every part of the pick (waiting,
// asked for again, due for repricing) until its proposal is taken; the stock reads call it held.
// One proposal per book: a newer one replaces the older.
TEST_F(GoodsStore, HeldBooksAreNotPickedAndReadAsHeld) {
  ASSERT_TRUE(t.db().execScript(database::kReviewSchemaScript));
  goods.holdBooksIn("price_review");
  ReviewRepository review{t.db()};
  const int64_t waiting = insert("a"), priced = insert("b");
  ASSERT_TRUE(goods.UpdatePrice(priced, 10, 2, 12.5));
  setUpdatedAt(priced, "2026-01-01 10:00:00");
  const RepriceRules rules{.before = "2026-06-01 00:00:00", .now = "2026-06-01 00:00:00", .restCapSeconds = 60};
  auto picked = [&](bool requeued) -> int64_t {
    auto r = goods.nextToPrice(rules);
    EXPECT_TRUE(r);
    if (!r || !*r) return 0;
    EXPECT_EQ((*r)->requeued, requeued);
    return (*r)->goods.id;
  };
  auto proposal = [](int64_t id, double finalPrice, std::optional<double> stored) {
    HeldPrice h;
    h.goodsId = id;
    h.finalPrice = finalPrice;
    h.storedPrice = stored;
    h.guard = "max_drop";
    h.reason = "降幅60%超过30%";
    h.heldAt = "2026-06-01T00:00:00.000Z";
    return h;
  };
  for (double proposed : {7.0, 6.5}) ASSERT_TRUE(review.hold(proposal(waiting, proposed, std::nullopt)));
  EXPECT_EQ(review.count().value_or(-1), 1);
  EXPECT_EQ(picked(false), priced);  // the due one, not the held waiting one
  ASSERT_TRUE(review.hold(proposal(priced, 1, 12.5)));
  ASSERT_TRUE(goods.Requeue(priced).value_or(false));
  EXPECT_EQ(picked(false), 0);  // neither, though one is asked for again

  const StockFilter heldOnly{.status = StockFilter::Status::held, .q = ""};
  auto held = goods.listStock(heldOnly, 10, std::nullopt);
  ASSERT_TRUE(held);
  ASSERT_EQ(held->size(), 2u);
  EXPECT_STREQ((*held)[0].status(), "held");
  EXPECT_EQ(goods.countStock(heldOnly).value_or(-1), 2);

  auto first = review.list(10, 0);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].goodsId, waiting);  // the newer proposal took the older one's place
  EXPECT_DOUBLE_EQ((*first)[0].finalPrice, 6.5);
  EXPECT_EQ((*first)[1].storedPrice, 12.5);
  auto taken = review.take(priced);
  ASSERT_TRUE(taken && *taken);
  EXPECT_FALSE(review.take(priced).value_or(std::nullopt));  // taken once only
  EXPECT_EQ(picked(true), 0);  // claimed, still passed by while the answer is applied
  ASSERT_TRUE(review.settle(priced, true));
  EXPECT_EQ(picked(true), priced);
  auto row = goods.findById(priced);
  ASSERT_TRUE(row && *row);
  EXPECT_STREQ((*row)->status(), "priced");
}

TEST_F(GoodsStore, NullFromOutsideFailsThePick) {
  insert("x");
  t.sql("UPDATE goods_pricing SET isbn = NULL");
  auto r = goods.GetAllOrderByUpdatedAt();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("查询记录失败: ", 0), 0u) << r.error().message();
}

TEST_F(GoodsStore, ClosedDatabaseReportsTheStoreText) {
  ASSERT_TRUE(t.db().close());
  auto id = testing::awaitResult<Result<int64_t>>(
      [&](auto done) { goods.Insert("1", "", "", "", "", "", "", 0, 0, 0, 0, done); });
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "插入记录失败: sql: database is closed");
}

class TokenStore : public ::testing::Test {
 protected:
  static std::vector<int64_t> ids(const Result<TokenList>& r) {
    std::vector<int64_t> out;
    if (r && *r)
      for (const auto& t : **r) out.push_back(t.ID);
    return out;
  }
  testing::TestDatabase t;
  TokenRepository tokens{t.db()};
};

TEST_F(TokenStore, ListsDistinguishNoRowsAndKeepIdOrder) {
  auto empty = tokens.GetAll();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());
  ASSERT_TRUE(tokens.Insert("u1", "t1", true));
  ASSERT_TRUE(tokens.Insert("u2", "t2", false));
  ASSERT_TRUE(tokens.Insert("", "", true));  // empty texts are stored as texts
  EXPECT_EQ(ids(tokens.GetAll()), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(ids(tokens.GetEnabledTokens()), (std::vector<int64_t>{1, 3}));
  auto all = tokens.GetAll();
  EXPECT_FALSE((**all)[1].IsEnable);
  EXPECT_EQ((**all)[0].Token, "t1");
}

TEST_F(TokenStore, UpdateAndDeleteReportMissingRowsAndIdsAreNeverReused) {
  ASSERT_TRUE(tokens.Insert("u", "t", true));
  ASSERT_TRUE(tokens.Insert("u", "t", true));
  EXPECT_TRUE(tokens.Update(2, "u", "t", true));  // same values still count the row
  auto missing = tokens.Update(9, "u", "t", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "记录不存在");
  EXPECT_TRUE(tokens.Delete(2));
  auto again = tokens.Delete(2);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "记录不存在");
  auto next = tokens.Insert("u", "t", true);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 3);
}

TEST_F(TokenStore, OutsideRowsWithBadFlagFailScanButNotEnabledList) {
  ASSERT_TRUE(tokens.Insert("u", "t", true));
  t.sql("INSERT INTO lorvo_token (username, token, is_enable) VALUES ('x', 'y', 2)");
  auto all = tokens.GetAll();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message().rfind("扫描失败: ", 0), 0u) << all.error().message();
  EXPECT_EQ(ids(tokens.GetEnabledTokens()), (std::vector<int64_t>{1}));
  t.sql("UPDATE lorvo_token SET is_enable = NULL WHERE id = 2");
  EXPECT_FALSE(tokens.GetAll());
}

// The lists are remembered between reads while the file is unchanged. Every change must show in
// the next read, whoever makes it: this process, or another connection (as another process would)
// in rollback-journal or write-ahead-log mode.
TEST_F(TokenStore, RememberedListsFollowEveryChangeToTheFile) {
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(t.path().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  auto outside = [&](const char* sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(other, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
  };
  struct Step {
    const char* name;
    std::function<void()> change;
    std::vector<int64_t> all, enabled;
  };
  const Step steps[] = {
      {"own insert", [&] { ASSERT_TRUE(tokens.Insert("u1", "t1", true)); }, {1}, {1}},
      {"own update", [&] { ASSERT_TRUE(tokens.Update(1, "u1", "t1", false)); }, {1}, {}},
      {"outside insert", [&] { outside("INSERT INTO lorvo_token (username, token) VALUES ('u2', 't2')"); }, {1, 2}, {2}},
      {"outside update of the same size",
       [&] { outside("UPDATE lorvo_token SET is_enable = 1 WHERE id = 1"); }, {1, 2}, {1, 2}},
      {"outside delete in a transaction",
       [&] { outside("BEGIN; DELETE FROM lorvo_token WHERE id = 2; COMMIT"); }, {1}, {1}},
      {"outside switch to write-ahead log, then insert",
       [&] {
         outside("PRAGMA journal_mode=WAL");
         outside("INSERT INTO lorvo_token (username, token) VALUES ('u3', 't3')");
       },
       {1, 3}, {1, 3}},
      {"outside insert in write-ahead-log mode",
       [&] { outside("INSERT INTO lorvo_token (username, token, is_enable) VALUES ('u4', 't4', 0)"); }, {1, 3, 4},
       {1, 3}},
  };
  for (const Step& step : steps) {
    // Two reads each, so the second may come from memory.
    (void)tokens.GetAll();
    (void)tokens.GetEnabledTokens();
    step.change();
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(ids(tokens.GetAll()), step.all) << step.name << ", read " << round;
      EXPECT_EQ(ids(tokens.GetEnabledTokens()), step.enabled) << step.name << ", read " << round;
    }
  }
  sqlite3_close(other);
}

// Readers on several threads (half of them with the reads that never wait, as on a network
// thread) while rows are added: a list is always ids 1..k, never shorter than the reader's last
// one, and once the writer is done every read has all rows.
TEST_F(TokenStore, ConcurrentReadsFollowInserts) {
  constexpr int kRows = 60, kReaders = 4;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      const bool quick = r % 2;
      size_t last = 0;
      while (!done.load()) {
        std::optional<Result<TokenList>> list;
        if (quick) {
          list = r < 2 ? tokens.tryGetAll() : tokens.tryGetEnabledTokens();
          if (!list) continue;  // the connection was busy: a plain read on a worker would follow
        } else {
          list = r < 2 ? tokens.GetAll() : tokens.GetEnabledTokens();
        }
        std::vector<int64_t> got = ids(*list);
        for (size_t i = 0; i < got.size(); ++i)
          if (got[i] != static_cast<int64_t>(i) + 1) ++bad;
        if (got.size() < last) ++bad;
        last = got.size();
      }
    });
  }
  for (int i = 0; i < kRows; ++i) EXPECT_TRUE(tokens.Insert("u", "t", true));
  done = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(ids(tokens.GetAll()).size(), static_cast<size_t>(kRows));
  EXPECT_EQ(ids(tokens.GetEnabledTokens()).size(), static_cast<size_t>(kRows));
}

TEST(ConfigStore, SaveWritesRowOneAndReadsBack) {
  testing::TestDatabase t;
  ConfigRepository store(t.db());
  auto none = store.GetLorvoConfig();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  model::LorvoConfig c{7, 0, 1.5, 2, 3, 3};
  ASSERT_TRUE(store.SaveLorvoConfig(c));
  c.NewPrice = 9.5;
  ASSERT_TRUE(store.SaveLorvoConfig(c));
  auto got = store.GetLorvoConfig();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->ID, 1);
  EXPECT_EQ((*got)->NewPrice, 9.5);
  EXPECT_EQ((*got)->QueryIndex, 3);
  EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM lorvo_config"), 1);
  EXPECT_EQ(t.scalar("SELECT typeof(query_index) = 'integer' FROM lorvo_config"), 1);
}

// Infinity or NaN in the row (an older version saved 1e309 as infinity; another program may write
// text) reads as 0, amount by amount; the finite ones beside it stay.
TEST(ConfigStore, NonFiniteStoredAmountsReadAsZero) {
  const char* const stored[] = {"9e999", "-9e999", "'inf'", "'-Infinity'", "'nan'"};
  for (const char* value : stored) {
    SCOPED_TRACE(value);
    testing::TestDatabase t;
    ConfigRepository store(t.db());
    t.sql(std::string("INSERT INTO lorvo_config (id, new_price, placeholder_down_price, min_shipping_fee, min_price, "
                      "query_index) VALUES (1, ") +
          value + ", 1.5, " + value + ", 2.5, 4)");
    auto got = store.GetLorvoConfig();
    ASSERT_TRUE(got && *got) << (got ? "" : got.error().message());
    EXPECT_EQ((*got)->NewPrice, 0);
    EXPECT_EQ((*got)->PlaceholderDownPrice, 1.5);
    EXPECT_EQ((*got)->MinShippingFee, 0);
    EXPECT_EQ((*got)->MinPrice, 2.5);
    EXPECT_EQ((*got)->QueryIndex, 4);
  }
}

TEST(ConfigStore, OutsideRowsWithoutIdOneOrWithNull) {
  testing::TestDatabase t;
  ConfigRepository store(t.db());
  t.sql("INSERT INTO lorvo_config (id, new_price) VALUES (5, 1)");
  ASSERT_TRUE(store.SaveLorvoConfig({}));  // counts a row, updates row 1, which does not exist
  auto none = store.GetLorvoConfig();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  t.sql("INSERT INTO lorvo_config (id, new_price) VALUES (1, NULL)");
  auto bad = store.GetLorvoConfig();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("查询lorvo_config失败: ", 0), 0u);
}

// The pricing cycle's writes and a registration while another program holds the file: a lock let
// go within the busy timeout only delays the write; one held longer gives the store's usual text.
TEST(StoresUnderAnOutsideLock, ShortLockDelaysLongerLockGivesTheBusyText) {
  using std::chrono::milliseconds;
  std::optional<GoodsRepository> goods;  // on the database of the case
  struct Op {
    const char* name;
    std::function<Status()> run;
    const char* prefix;
    const char* stored;  // 1 once the write is in the file, else 0
  };
  const Op ops[] = {
      {"registration",
       [&]() -> Status {
         auto id = testing::awaitResult<Result<int64_t>>(
             [&](auto done) { goods->Insert("9", "", "", "", "", "", "", 0, 0, 0, 0, done); });
         if (!id) return std::unexpected(id.error());
         return {};
       },
       "插入记录失败: ", "SELECT COUNT(*) FROM goods_pricing WHERE isbn = '9'"},
      {"price update", [&] { return goods->UpdatePrice(1, 10, 2, 12); }, "更新价格失败: ",
       "SELECT COUNT(*) FROM goods_pricing WHERE id = 1 AND final_price = 12"},
      {"failure count", [&] { return goods->MarkFailed(1); }, "更新失败次数失败: ",
       "SELECT fail_count FROM goods_pricing WHERE id = 1"},
  };
  struct Lock {
    milliseconds hold;
    milliseconds busyTimeout;
  };
  for (const Op& op : ops) {
    for (Lock l : {Lock{milliseconds(300), database::kBusyTimeout}, Lock{milliseconds(20000), milliseconds(300)}}) {
      bool inTime = l.hold < l.busyTimeout;
      SCOPED_TRACE(std::string(op.name) + (inTime ? ", lock let go in time" : ", lock held past the timeout"));
      testing::TestDatabase t(l.busyTimeout);
      goods.emplace(t.db());
      t.sql("INSERT INTO goods_pricing (id, isbn, book_name, author, publishing, out_id, quality, query_index, "
            "user_id, fail_count, placeholder_down_price, min_shipping_fee, min_price) "
            "VALUES (1, '1', '', '', '', '', '', 0, '', 0, 0, 0, 0)");
      testing::OutsideLock lock(t.path(), "BEGIN EXCLUSIVE", l.hold);
      ASSERT_TRUE(lock.taken());
      auto began = std::chrono::steady_clock::now();
      Status st = op.run();
      auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - began);
      EXPECT_GE(took, milliseconds(250));
      if (inTime) {
        EXPECT_TRUE(st) << st.error().message();
        EXPECT_EQ(t.scalar(op.stored), 1);
      } else {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), std::string(op.prefix) + "database is locked (5) (SQLITE_BUSY)");
        EXPECT_LT(took, milliseconds(2000));
        lock.release();
        EXPECT_EQ(t.scalar(op.stored), 0);
      }
    }
  }
}

}  // namespace
}  // namespace pricing::repository
