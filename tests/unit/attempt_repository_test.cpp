#include "repository/attempt_repository.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/utf8.hpp"
#include "database/schema.hpp"
#include "service/attempt_record.hpp"
#include "support/sqlite_peek.hpp"
#include "support/outside_lock.hpp"
#include "support/temp_dir.hpp"
#include "support/test_db.hpp"

namespace pricing::repository {
namespace {

// Every field of a record in one line, so that a field lost on the way shows in the diff.
std::string describe(const model::PricingAttempt& a) {
  auto opt = [](const auto& v) -> std::string {
    if (!v) return "-";
    if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::string>) {
      return *v;
    } else {
      return std::to_string(*v);
    }
  };
  return opt(a.goodsId) + " " + std::to_string(a.preview) + " " + a.startedAt + " " + std::to_string(a.durationMs) +
         " " + opt(a.tokenId) + " " + opt(a.searchUrl) + " " + std::to_string(a.httpStatus) + " " + a.outcome + " " +
         opt(a.error) + " " + a.listings + " " + opt(a.chosenPosition) + " " + opt(a.price) + " " +
         opt(a.shippingFee) + " " + std::to_string(a.placeholderDownPrice) + " " + std::to_string(a.minShippingFee) +
         " " + std::to_string(a.minPrice) + " " + opt(a.total) + " " + opt(a.floorApplied) + " " + opt(a.finalPrice) +
         " " + opt(a.callback) + " " + opt(a.callbackStatus) + " " + opt(a.callbackError) + " " + opt(a.salePrice) +
         " " + opt(a.cost);
}

model::PricingAttempt record(std::optional<int64_t> goodsId, std::string startedAt) {
  model::PricingAttempt a;
  a.goodsId = goodsId;
  a.startedAt = std::move(startedAt);
  a.outcome = model::outcome::kFailed;
  return a;
}

class AttemptStore : public ::testing::Test {
 protected:
  int64_t add(std::optional<int64_t> goodsId, const std::string& startedAt) {
    auto id = attempts.insert(record(goodsId, startedAt));
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }
  // The ids of a book's records, newest first.
  std::vector<int64_t> ids(int64_t goodsId, int64_t limit = 1000) {
    std::vector<int64_t> out;
    auto list = attempts.listForGoods(goodsId, limit);
    EXPECT_TRUE(list) << list.error().message();
    if (list)
      for (const auto& a : *list) out.push_back(a.id);
    return out;
  }
  int64_t count() { return t.scalar("SELECT COUNT(*) FROM pricing_attempt"); }
  testing::TestDatabase t;
  AttemptRepository attempts{t.db()};
};

// Every column comes back as it went in, NULLs as empty optionals, a preview without a book.
TEST_F(AttemptStore, RecordsReadBackWholeNewestFirst) {
  model::PricingAttempt full;
  full.goodsId = 7;
  full.startedAt = "2024-05-01T08:30:00.123Z";
  full.durationMs = 1234;
  full.tokenId = 3;
  full.searchUrl = "https://search.example/list?keyword=978&press=P%26Q";
  full.httpStatus = 200;
  full.outcome = model::outcome::kPriced;
  full.error = "计算价格无效(final_price=0.00)";
  full.listings = R"([{"position":1,"title":"红楼梦"}])";
  full.chosenPosition = 1;
  full.price = 25.8;
  full.shippingFee = 6;
  full.placeholderDownPrice = 1;
  full.minShippingFee = 5;
  full.minPrice = 9.9;
  full.total = 25.8;
  full.floorApplied = false;
  full.finalPrice = 25.8;
  full.callback = model::callback::kSent;
  full.callbackStatus = 503;
  full.callbackError = "none";
  full.salePrice = 2580;
  full.cost = 500;
  model::PricingAttempt sparse = record(7, "2024-05-01T08:31:00.000Z");
  model::PricingAttempt preview = record(std::nullopt, "2024-05-01T08:32:00.000Z");
  preview.preview = true;

  for (const auto* a : {&full, &sparse, &preview}) ASSERT_TRUE(attempts.insert(*a));
  auto list = attempts.listForGoods(7, 10);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, 2);
  EXPECT_EQ(describe((*list)[0]), describe(sparse));
  EXPECT_EQ((*list)[1].id, 1);
  EXPECT_EQ(describe((*list)[1]), describe(full));
  EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM pricing_attempt WHERE goods_id IS NULL AND preview = 1"), 1);

  EXPECT_EQ(ids(7, 1), (std::vector<int64_t>{2}));
  EXPECT_TRUE(ids(8).empty());  // a book without records: an empty list, no error
}

// One statement for a page of books: each book's newest record, whatever was inserted in between,
// nothing for a book without records or for previews.
TEST_F(AttemptStore, NewestOfEachTakesEveryBooksLatestRecord) {
  add(1, "2024-05-01T00:00:00.000Z");             // 1
  add(2, "2024-05-01T00:00:01.000Z");             // 2
  add(1, "2024-05-01T00:00:02.000Z");             // 3
  add(std::nullopt, "2024-05-01T00:00:03.000Z");  // 4, a preview
  add(3, "2024-05-01T00:00:04.000Z");             // 5
  add(2, "2024-05-01T00:00:05.000Z");             // 6

  struct Case {
    std::vector<int64_t> books;
    std::vector<std::pair<int64_t, int64_t>> want;  // (book, record id), by book
  };
  const Case cases[] = {
      {{1, 2, 3}, {{1, 3}, {2, 6}, {3, 5}}},
      {{3, 9, 1}, {{1, 3}, {3, 5}}},  // 9 has no records
      {{2, 2}, {{2, 6}}},             // an id given twice
      {{0, -1}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    auto got = attempts.newestOfEach(c.books);
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::pair<int64_t, int64_t>> pairs;
    for (const auto& a : *got) pairs.emplace_back(a.goodsId.value_or(-1), a.id);
    std::sort(pairs.begin(), pairs.end());
    EXPECT_EQ(pairs, c.want) << ::testing::PrintToString(c.books);
  }
  // The records come back whole, as listForGoods reads them.
  auto one = attempts.newestOfEach({2});
  ASSERT_TRUE(one && one->size() == 1u);
  EXPECT_EQ(describe(one->front()), describe(attempts.listForGoods(2, 1)->front()));
}

TEST_F(AttemptStore, PruneBeyondKeepsTheNewestOfOneBookOldestGoFirst) {
  for (int i = 0; i < 7; ++i) add(1, "2024-05-01T00:00:00.000Z");  // ids 1..7
  for (int i = 0; i < 3; ++i) add(2, "2024-05-01T00:00:00.000Z");  // ids 8..10
  add(1, "2024-05-01T00:00:00.000Z");                               // id 11

  struct Step {
    int64_t keep, batch, removed;
    std::vector<int64_t> left;  // book 1, newest first
  };
  const Step steps[] = {
      {3, 2, 2, {11, 7, 6, 5, 4, 3}},  // 5 beyond the newest 3; the 2 oldest go
      {3, 2, 2, {11, 7, 6, 5}},
      {3, 2, 1, {11, 7, 6}},
      {3, 2, 0, {11, 7, 6}},  // nothing beyond the cap
      {10, 2, 0, {11, 7, 6}},
  };
  for (const auto& s : steps) {
    auto removed = attempts.pruneBeyond(1, s.keep, s.batch);
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_EQ(*removed, s.removed);
    EXPECT_EQ(ids(1), s.left);
  }
  EXPECT_EQ(ids(2), (std::vector<int64_t>{10, 9, 8}));  // another book's records are not counted
}

TEST_F(AttemptStore, PruneOlderThanRemovesTheOldestInBatches) {
  add(1, "2024-03-01T00:00:00.001Z");
  add(std::nullopt, "2024-01-01T00:00:00.000Z");  // previews age like the rest
  add(2, "2024-02-29T23:59:59.999Z");
  add(1, "2024-03-01T00:00:00.000Z");  // exactly the cutoff: kept
  add(2, "2023-12-31T23:59:59.999Z");
  const char* cutoff = "2024-03-01T00:00:00.000Z";
  auto first = attempts.pruneOlderThan(cutoff, 2);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, 2);
  // The two oldest went first.
  EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM pricing_attempt WHERE id IN (2, 5)"), 0);
  EXPECT_EQ(*attempts.pruneOlderThan(cutoff, 2), 1);
  EXPECT_EQ(*attempts.pruneOlderThan(cutoff, 2), 0);
  EXPECT_EQ(ids(1), (std::vector<int64_t>{4, 1}));
  EXPECT_EQ(count(), 2);
}

// The cycle's record and its pruning share one transaction. What each failure keeps: a refused
// pruning keeps the record, a failure that ends the transaction (here a trigger's ROLLBACK, as a
// full disk would) or a commit that cannot get the file keeps nothing, and says so for the record.
TEST(AttemptSave, InsertAndPruneIsOneTransactionThatKeepsTheRecordOverAFailedPruning) {
  testing::TestDatabase t(std::chrono::milliseconds(300));  // the commit waits this long for the file
  AttemptRepository attempts(t.db());
  auto count = [&] { return t.scalar("SELECT COUNT(*) FROM pricing_attempt"); };
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(attempts.insert(record(1, "2024-05-01T00:00:00.000Z")));  // ids 1..4
  ASSERT_TRUE(attempts.insert(record(std::nullopt, "2024-01-01T00:00:00.000Z")));  // id 5, an old preview
  const AttemptRepository::Retention keep3{.keepPerGoods = 3, .batch = 10, .cutoff = "2024-03-01T00:00:00.000Z"};

  auto saved = attempts.insertAndPrune(record(1, "2024-05-02T00:00:00.000Z"), keep3);
  ASSERT_TRUE(saved.id) << saved.id.error().message();
  EXPECT_EQ(*saved.id, 6);
  ASSERT_TRUE(saved.pruned) << saved.pruned.error().message();
  EXPECT_EQ(*saved.pruned, 3);  // ids 1 and 2 beyond the newest 3, and the old preview
  EXPECT_EQ(count(), 3);
  EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM pricing_attempt WHERE id IN (3, 4, 6)"), 3);

  struct Case {
    const char* name;
    const char* trigger;   // made before the save, dropped after it
    const char* outside;   // another program's hold on the file during the save, if any
    const char* idError;   // empty: the record is in
    const char* prunedError;
    int64_t records;  // after the save
  };
  const Case cases[] = {
      {"pruning refused", "BEFORE DELETE ON pricing_attempt BEGIN SELECT RAISE(ABORT, 'no delete'); END", nullptr,
       "", "清理定价记录失败: constraint failed: no delete (1811)", 4},
      {"transaction undone", "BEFORE DELETE ON pricing_attempt BEGIN SELECT RAISE(ROLLBACK, 'undone'); END", nullptr,
       "插入定价记录失败: constraint failed: undone (1811)", "", 3},
      {"commit kept from the file", nullptr, "BEGIN; SELECT count(*) FROM pricing_attempt",
       "插入定价记录失败: database is locked (5) (SQLITE_BUSY)", "", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.trigger) t.sql(std::string("CREATE TRIGGER hold_back ") + c.trigger);
    std::optional<testing::OutsideLock> lock;
    if (c.outside) lock.emplace(t.path(), c.outside, std::chrono::seconds(20));
    // Book 1 has 3 records, so the 4th puts one beyond the cap to be pruned.
    saved = attempts.insertAndPrune(record(1, "2024-05-03T00:00:00.000Z"), keep3);
    lock.reset();
    if (c.trigger) t.sql("DROP TRIGGER hold_back");
    if (*c.idError) {
      ASSERT_FALSE(saved.id);
      EXPECT_EQ(saved.id.error().message(), c.idError);
    } else {
      ASSERT_TRUE(saved.id) << saved.id.error().message();
      ASSERT_FALSE(saved.pruned);
      EXPECT_EQ(saved.pruned.error().message(), c.prunedError);
    }
    EXPECT_EQ(count(), c.records);
    if (count() == 4) t.sql("DELETE FROM pricing_attempt WHERE id = (SELECT MAX(id) FROM pricing_attempt)");
  }
}

TEST_F(AttemptStore, FailuresCarryTheirPrefixes) {
  t.sql("CREATE TRIGGER refuse_insert BEFORE INSERT ON pricing_attempt BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  auto inserted = attempts.insert(record(1, "2024-05-01T00:00:00.000Z"));
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().message(), "插入定价记录失败: constraint failed: disk is full (1811)");
  ASSERT_TRUE(t.db().close());
  const std::pair<std::string, std::string> failures[] = {
      {attempts.listForGoods(1, 1).error().message(), "查询定价记录失败: sql: database is closed"},
      {attempts.newestOfEach({1}).error().message(), "查询定价记录失败: sql: database is closed"},
      {attempts.pruneBeyond(1, 1, 1).error().message(), "清理定价记录失败: sql: database is closed"},
      {attempts.pruneOlderThan("x", 1).error().message(), "清理定价记录失败: sql: database is closed"},
  };
  for (const auto& [got, want] : failures) EXPECT_EQ(got, want);
}

// A database made before the records existed gets their table at the next start, rows kept.
TEST(AttemptSchema, OlderDatabaseGainsTheTable) {
  testing::TempDir dir;
  database::Database db((dir.path() / "old.db").string());
  ASSERT_TRUE(db.execScript(database::kSchemaScript));
  ASSERT_TRUE(db.exec("INSERT INTO lorvo_token (username, token) VALUES ('u', 't')", {}));
  ASSERT_TRUE(database::createTables(db));
  AttemptRepository attempts(db);
  ASSERT_TRUE(attempts.insert(record(1, "2024-05-01T00:00:00.000Z")));
  auto list = attempts.listForGoods(1, 1);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->size(), 1u);
  int64_t tokens = 0;
  ASSERT_TRUE(db.query("SELECT COUNT(*) FROM lorvo_token", {}, [&](const database::Row& r) -> Status {
    tokens = r.int64(0).value_or(-1);
    return {};
  }));
  EXPECT_EQ(tokens, 1);
  ASSERT_TRUE(db.close());
}

// A record's texts are cut to what a record may hold, on a character boundary and saying how long
// they were, however long the title that made them: a 3 MB search address costs kilobytes. The
// listings keep their shape as JSON, each of their texts cut; a record written whole by another
// program reads back cut all the same. The notes of the callback's tries stop growing.
TEST_F(AttemptStore, LongTextsAreCutToWhatARecordMayHold) {
  const std::string title(3'000'000, 'x');
  const std::string chinese = std::string("红") + std::string(model::kRecordTextBytes, 'a');  // cut mid-way
  model::PricingAttempt a = record(1, "2024-06-01T12:00:00.000Z");
  a.searchUrl = "https://search.example/?keyword=" + title;
  a.error = "请求失败: [Get \"" + *a.searchUrl + "\": timeout]";
  a.refusal = model::MarketRefusal{.status = 0, .errType = chinese, .message = title};
  model::ListingSeen one;
  one.position = 1;
  one.title = "红" + title;
  one.author = title;
  std::vector<model::ListingSeen> seen(20, one);
  a.listings = service::listingsJson(seen);
  auto id = attempts.insert(a);
  ASSERT_TRUE(id) << id.error().message();
  const std::string path = t.path();
  const int64_t stored = testing::firstNumber(
      path, "SELECT length(CAST(search_url AS BLOB)) + length(CAST(error AS BLOB)) + length(CAST(listings AS BLOB)) + "
            "length(CAST(market_err_type AS BLOB)) + length(CAST(market_message AS BLOB)) FROM pricing_attempt");
  EXPECT_LT(stored, 64 * 1024);
  auto back = attempts.listForGoods(1, 1);
  ASSERT_TRUE(back && back->size() == 1);
  const model::PricingAttempt& r = back->front();
  const std::string mark = "…(原文 " + std::to_string(a.searchUrl->size()) + " 字节)";
  EXPECT_TRUE(r.searchUrl->ends_with(mark)) << r.searchUrl->substr(r.searchUrl->size() - 40);
  EXPECT_EQ(r.searchUrl->size(), model::kRecordTextBytes);
  EXPECT_EQ(r.searchUrl->substr(0, 100), a.searchUrl->substr(0, 100));
  EXPECT_TRUE(r.refusal->errType.starts_with("红aaa"));
  EXPECT_LE(r.refusal->errType.size(), model::kRecordTextBytes);
  // The mark takes 21 of the 26 bytes: a cut inside the second "红" backs off to its start.
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "红";
  EXPECT_EQ(cutText(ten, 26), "红…(原文 30 字节)");
  EXPECT_TRUE(nlohmann::json::accept(r.listings)) << r.listings.substr(0, 200);
  auto listings = nlohmann::json::parse(r.listings);
  ASSERT_EQ(listings.size(), 20u);
  EXPECT_LE(listings[0]["title"].get<std::string>().size(), model::kListingTextBytes + 40);

  // Written whole by something else: cut when read.
  t.sql("UPDATE pricing_attempt SET error = '" + title + "', listings = '[" + std::string(40'000, ' ') + "]'");
  back = attempts.listForGoods(1, 1);
  ASSERT_TRUE(back && back->size() == 1);
  EXPECT_EQ(back->front().listings, "[]");
  EXPECT_LT(back->front().error->size(), model::kRecordTextBytes + 200);
  EXPECT_NE(back->front().error->find("listings left out (40002 bytes)"), std::string::npos);

  // Tries noted one after another stop growing at the size of a text.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(attempts.noteCallback(*id, "pending", 503, "try: " + title.substr(0, 100)));
  EXPECT_LT(testing::firstNumber(path, "SELECT length(callback_error) FROM pricing_attempt"),
            static_cast<int64_t>(model::kRecordTextBytes + 200));
}

}  // namespace
}  // namespace pricing::repository
