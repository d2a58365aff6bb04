#include "database/db.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "database/goods_states.hpp"
#include "database/schema.hpp"
#include "support/await.hpp"
#include "support/outside_lock.hpp"
#include "support/sqlite_peek.hpp"
#include "support/temp_dir.hpp"
#include "support/test_db.hpp"

namespace pricing::database {
namespace {

// InitDB works on "./data" of the working directory; run it inside a temp directory.
class InWorkingDir : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override { std::filesystem::current_path(old_); }
  testing::TempDir dir_;
  std::filesystem::path old_;
};

TEST_F(InWorkingDir, FirstStartCreatesFolderFileTablesAndIndexes) {
  auto db = InitDB("./data/goods_pricing.db");
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_TRUE(std::filesystem::is_regular_file("data/goods_pricing.db"));
  std::vector<std::string> names;
  ASSERT_TRUE((*db)->query("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name", {},
                          [&](const Row& r) -> Status {
                            names.push_back(r.text(0).value_or(""));
                            return {};
                          }));
  EXPECT_EQ(names, (std::vector<std::string>{"goods_competition", "goods_competition_goods_delete",
                                             "goods_competition_listings", "goods_competition_sync_insert",
                                             "goods_competition_sync_update", "goods_paused", "goods_pricing", "goods_requeue", "goods_stock_count", "goods_stock_count_delete",
                                             "goods_stock_count_insert", "goods_stock_count_update",
                                             "goods_title_search", "goods_title_search_config",
                                             "goods_title_search_data", "goods_title_search_delete",
                                             "goods_title_search_docsize", "goods_title_search_idx",
                                             "goods_title_search_insert", "goods_title_search_mark",
                                             "goods_title_search_update",
                                             "idx_goods_competition_unsynced", "idx_goods_pricing_queue",
                                             "idx_goods_pricing_status", "idx_isbn", "idx_out_id",
                                             "idx_pricing_attempt_goods", "idx_pricing_attempt_outcome",
                                             "idx_pricing_attempt_started_at", "idx_pricing_attempt_token",
                                             "idx_pricing_attempt_token_outcome", "idx_pricing_attempt_token_refused",
                                             "lorvo_config", "lorvo_token", "pricing_attempt"}));
  // A second start on the same file keeps the rows.
  ASSERT_TRUE((*db)->exec("INSERT INTO lorvo_token (username, token) VALUES ('u', 't')", {}));
  ASSERT_TRUE((*db)->close());
  db = InitDB("./data/goods_pricing.db");
  ASSERT_TRUE(db) << db.error().message();
  int64_t n = 0;
  ASSERT_TRUE((*db)->query("SELECT COUNT(*) FROM lorvo_token", {}, [&](const Row& r) -> Status {
    n = *r.int64(0);
    return {};
  }));
  EXPECT_EQ(n, 1);
}

TEST_F(InWorkingDir, DataAsPlainFileFailsWhenTheScriptRuns) {
  dir_.write("data", "not a folder");
  auto st = InitDB("./data/goods_pricing.db");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("创建表失败: unable to open database file", 0), 0u) << st.error().message();
  EXPECT_NE(st.error().message().find("(14)"), std::string::npos) << st.error().message();
}

// A database whose decision records were made before their later columns gets those columns at the
// next start, its older records keeping every value with NULL in the new ones; a start after that
// changes nothing.
TEST_F(InWorkingDir, OlderRecordsTableGainsTheLaterColumns) {
  {
    Database db("./data/goods_pricing.db");
    std::filesystem::create_directories("data");
    ASSERT_TRUE(db.execScript(
        "CREATE TABLE pricing_attempt (id INTEGER PRIMARY KEY AUTOINCREMENT, goods_id INTEGER, preview INTEGER NOT "
        "NULL DEFAULT 0, started_at TEXT NOT NULL, duration_ms INTEGER NOT NULL DEFAULT 0, token_id INTEGER, "
        "search_url TEXT, http_status INTEGER NOT NULL DEFAULT 0, outcome TEXT NOT NULL, error TEXT, listings TEXT "
        "NOT NULL DEFAULT '[]', chosen_position INTEGER, price REAL, shipping_fee REAL, placeholder_down_price REAL, "
        "min_shipping_fee REAL, min_price REAL, total REAL, floor_applied INTEGER, final_price REAL, callback TEXT, "
        "callback_status INTEGER, callback_error TEXT, sale_price INTEGER, cost INTEGER);"
        "INSERT INTO pricing_attempt (goods_id, started_at, outcome, error, final_price) VALUES "
        "(1, '2024-06-01T12:00:00.000Z', 'failed', '查询失败，没有数据！', NULL)"));
  }
  for (int start = 0; start < 2; ++start) {
    auto db = InitDB("./data/goods_pricing.db");
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_EQ(testing::firstRow("./data/goods_pricing.db",
                                "SELECT goods_id, outcome, error, search_failure, market_status, market_err_type, "
                                "market_message, kept_price FROM pricing_attempt"),
              "1|failed|查询失败，没有数据！|NULL|NULL|NULL|NULL|NULL");
    EXPECT_EQ(testing::firstRow("./data/goods_pricing.db",
                                "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_pricing_attempt_token_refused'"),
              "1");
  }
}

// The cycle's pick and the failing count read the queue's partial index, the repricing's pick the
// repricing's; SQLite uses a partial index only for a statement that holds the index's WHERE. A
// database made before the states' conditions were shared keeps the indexes as that version wrote
// them, and the statements built from today's conditions must read them there as they read the
// ones made now.
TEST(GoodsStates, StatementsReadThePartialIndexesOfDatabasesOldAndNew) {
  // The two indexes as the earlier versions wrote them.
  const char* kEarlierIndexes = R"SQL(
	CREATE INDEX idx_goods_pricing_queue ON goods_pricing(fail_count, updated_at DESC)
		WHERE final_price IS NULL OR final_price = 0;
	CREATE INDEX idx_goods_pricing_reprice ON goods_pricing(updated_at)
		WHERE final_price IS NOT NULL AND final_price <> 0;
	)SQL";
  const std::pair<std::string, const char*> kStatements[] = {
      {std::string("SELECT id FROM goods_pricing WHERE ") + GoodsRow::waiting +
           " ORDER BY fail_count ASC, updated_at DESC LIMIT 1",
       "idx_goods_pricing_queue"},
      {std::string("SELECT COUNT(*) FROM goods_pricing WHERE ") + GoodsRow::failing, "idx_goods_pricing_queue"},
      {std::string("SELECT id FROM goods_pricing WHERE ") + GoodsRow::priced +
           " AND updated_at < ?1 ORDER BY updated_at ASC LIMIT 1",
       "idx_goods_pricing_reprice"},
  };
  testing::TempDir dir;
  for (bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "a database made earlier" : "a database made now");
    Database db((dir.path() / (earlier ? "earlier.db" : "now.db")).string());
    if (earlier) {
      ASSERT_TRUE(db.execScript(std::string(kSchemaScript) + kEarlierIndexes));
    }
    ASSERT_TRUE(createTables(db));
    ASSERT_TRUE(db.execScript(kRepriceSchemaScript));
    for (const auto& [sql, index] : kStatements) {
      std::string plan;
      ASSERT_TRUE(db.query("EXPLAIN QUERY PLAN " + sql, {}, [&](const Row& row) -> Status {
        plan += row.text(3).value_or("") + "\n";
        return {};
      }));
      EXPECT_NE(plan.find(index), std::string::npos) << sql << "\n" << plan;
      EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << sql << "\n" << plan;
    }
    ASSERT_TRUE(db.close());
  }
}

TEST(DatabaseHandle, ClosedHandleFailsEveryCall) {
  testing::TestDatabase t;
  ASSERT_TRUE(t.db().close());
  auto r = t.db().exec("SELECT 1", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sql: database is closed");
}

TEST(SqliteErrorText, ComposesGenericSpecificAndCode) {
  testing::TestDatabase t;
  auto r = t.db().exec("INSERT INTO lorvo_token (username, token) VALUES (NULL, 'x')", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "constraint failed: NOT NULL constraint failed: lorvo_token.username (1299)");
  auto bad = t.db().exec("SELEC 1", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "SQL logic error: near \"SELEC\": syntax error (1)");
  EXPECT_EQ(sqliteErrorText(SQLITE_BUSY, nullptr), "database is locked (5) (SQLITE_BUSY)");
}

// A network thread reads with tryQuery, which must not wait for another call of ours: while a
// statement holds the connection (its rows are being read) it declines at once, running nothing;
// once the connection is free it runs like query.
TEST(DatabaseHandle, TryQueryDeclinesWhileAnotherCallHoldsTheConnection) {
  testing::TestDatabase t;
  auto countRows = [&](int64_t& n) {
    return t.db().tryQuery("SELECT COUNT(*) FROM lorvo_token", {}, [&](const Row& r) -> Status {
      n = r.int64(0).value_or(-1);
      return {};
    });
  };
  std::promise<void> holding;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread reader([&] {
    (void)t.db().query("SELECT 1", {}, [&](const Row&) -> Status {
      holding.set_value();
      released.wait();
      return {};
    });
  });
  holding.get_future().wait();
  int64_t n = -1;
  auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(countRows(n).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(100));
  EXPECT_EQ(n, -1);
  release.set_value();
  reader.join();
  auto ran = countRows(n);
  ASSERT_TRUE(ran.has_value());
  EXPECT_TRUE(*ran);
  EXPECT_EQ(n, 0);
}

// A script runs as one transaction: when a statement fails, those before it are undone and the
// handle is back in autocommit mode.
TEST(DatabaseHandle, FailingScriptLeavesNothingBehind) {
  testing::TestDatabase t;
  auto st = t.db().execScript("CREATE TABLE extra_a (x); INSERT INTO lorvo_token (username, token) VALUES ('a', 'b');"
                              " CREATE TABLE extra_b (;");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "SQL logic error: near \";\": syntax error (1)");
  int64_t tables = -1, tokens = -1;
  ASSERT_TRUE(t.db().query("SELECT (SELECT count(*) FROM sqlite_master WHERE name = 'extra_a'),"
                           " (SELECT count(*) FROM lorvo_token)",
                           {}, [&](const Row& r) -> Status {
                             tables = r.int64(0).value_or(-1);
                             tokens = r.int64(1).value_or(-1);
                             return {};
                           }));
  EXPECT_EQ(tables, 0);
  EXPECT_EQ(tokens, 0);
  auto after = t.db().exec("INSERT INTO lorvo_token (username, token) VALUES ('c', 'd')", {});
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_TRUE(t.db().execScript("CREATE TABLE extra_c (x); CREATE TABLE extra_d (y)"));
}

TEST(DatabaseHandle, ConcurrentInsertsGetTheirOwnIds) {
  testing::TestDatabase t;
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::vector<int64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < kEach; ++k) {
        std::string name = "u" + std::to_string(i) + "-" + std::to_string(k);
        auto r = t.db().exec("INSERT INTO lorvo_token (username, token) VALUES (?, ?)", {name, std::string_view("t")});
        ids[i].push_back(r ? r->lastInsertId : -1);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<int64_t> all;
  for (int i = 0; i < kThreads; ++i) {
    for (int k = 0; k < kEach; ++k) {
      int64_t id = ids[i][k];
      ASSERT_GT(id, 0);
      all.insert(id);
      std::string want = "u" + std::to_string(i) + "-" + std::to_string(k);
      std::string got;
      ASSERT_TRUE(t.db().query("SELECT username FROM lorvo_token WHERE id = ?", {id}, [&](const Row& r) -> Status {
        got = r.text(0).value_or("");
        return {};
      }));
      EXPECT_EQ(got, want);
    }
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}


TEST(GroupCommit, ConcurrentStatementsKeepTheirOwnIdsAndFailures) {
  testing::TestDatabase t;
  constexpr int kThreads = 16, kEach = 40;
  struct Outcome {
    std::string name;
    bool ok;
    int64_t id;
    std::string error;
  };
  std::vector<std::vector<Outcome>> outcomes(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < kEach; ++k) {
        std::string name = "g" + std::to_string(i) + "-" + std::to_string(k);
        // Every seventh statement breaks a NOT NULL rule; its neighbours in the group must not care.
        bool bad = (i * kEach + k) % 7 == 0;
        auto r = testing::awaitResult<Result<ExecResult>>([&](auto done) {
          if (bad) {
            t.db().execGrouped("INSERT INTO lorvo_token (username, token) VALUES (?, NULL)", {name}, done);
          } else {
            t.db().execGrouped("INSERT INTO lorvo_token (username, token) VALUES (?, 't')", {name}, done);
          }
        });
        outcomes[i].push_back({name, r.has_value(), r ? r->lastInsertId : 0, r ? "" : r.error().message()});
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<int64_t> ids;
  int failures = 0;
  for (int i = 0; i < kThreads; ++i) {
    for (int k = 0; k < kEach; ++k) {
      const Outcome& o = outcomes[i][k];
      bool bad = (i * kEach + k) % 7 == 0;
      ASSERT_EQ(o.ok, !bad) << o.name << " " << o.error;
      if (bad) {
        ++failures;
        EXPECT_EQ(o.error, "constraint failed: NOT NULL constraint failed: lorvo_token.token (1299)");
        continue;
      }
      ids.insert(o.id);
      std::string got;
      ASSERT_TRUE(t.db().query("SELECT username FROM lorvo_token WHERE id = ?", {o.id}, [&](const Row& r) -> Status {
        got = r.text(0).value_or("");
        return {};
      }));
      EXPECT_EQ(got, o.name);
    }
  }
  EXPECT_EQ(static_cast<int64_t>(ids.size()), t.scalar("SELECT COUNT(*) FROM lorvo_token"));
  EXPECT_EQ(ids.size() + failures, static_cast<size_t>(kThreads * kEach));
}

// The change counter in the file's header: one step per committed transaction.
uint32_t commitsOnFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  unsigned char b[28] = {};
  f.read(reinterpret_cast<char*>(b), sizeof b);
  return static_cast<uint32_t>(b[24]) << 24 | static_cast<uint32_t>(b[25]) << 16 | static_cast<uint32_t>(b[26]) << 8 |
         b[27];
}

// Grouped statements sent from several threads while a reader holds the connection: the first
// commits on its own thread; the rest queue up and are answered later from one other thread.
class GroupScene {
 public:
  static constexpr int kLate = 6;
  struct Call {
    std::thread::id caller;
    std::thread::id answeredOn;
    bool answeredBeforeReturn = false;
    std::optional<Result<ExecResult>> result;
  };

  explicit GroupScene(Database& db) : db_(db) {
    holder_ = std::thread([this] {
      (void)db_.query("SELECT 1", {}, [this](const Row&) -> Status {
        holding_ = true;
        release_.get_future().wait();
        return {};
      });
    });
    EXPECT_TRUE(testing::eventually([this] { return holding_.load(); }));
    for (int i = 0; i <= kLate; ++i) {
      callers_.emplace_back([this, i] {
        Call& c = calls_[i];
        c.caller = std::this_thread::get_id();
        std::string name = "s" + std::to_string(i);
        db_.execGrouped("INSERT INTO lorvo_token (username, token) VALUES (?, 't')", {name},
                        [this, &c](Result<ExecResult> r) {
                          c.answeredOn = std::this_thread::get_id();
                          c.result = std::move(r);
                          ++answered_;
                        });
        c.answeredBeforeReturn = c.result.has_value();
        ++returned_;
      });
    }
    // All but the one committing in its caller's thread have been queued and returned.
    EXPECT_TRUE(testing::eventually([this] { return returned_ == kLate; }));
  }
  ~GroupScene() {
    if (holder_.joinable()) releaseReader();
    for (auto& t : callers_) t.join();
  }

  void releaseReader() {
    release_.set_value();
    holder_.join();
  }
  bool allAnswered() { return testing::eventually([this] { return answered_ == kLate + 1 && returned_ == kLate + 1; }); }
  const Call& call(int i) const { return calls_[i]; }

 private:
  Database& db_;
  std::promise<void> release_;
  std::atomic<bool> holding_{false};
  std::thread holder_;
  Call calls_[kLate + 1];
  std::vector<std::thread> callers_;
  std::atomic<int> returned_{0}, answered_{0};
};

TEST(GroupCommit, LoneStatementCommitsOnItsCallerAndLateComersShareOneCommit) {
  testing::TestDatabase t;
  uint32_t before = commitsOnFile(t.path());
  GroupScene scene(t.db());
  scene.releaseReader();
  ASSERT_TRUE(scene.allAnswered());

  int lone = -1;
  std::set<std::thread::id> answeringThreads;
  std::set<int64_t> ids;
  for (int i = 0; i <= GroupScene::kLate; ++i) {
    const auto& c = scene.call(i);
    ASSERT_TRUE(c.result && *c.result) << i;
    ids.insert((*c.result)->lastInsertId);
    if (c.answeredBeforeReturn) {
      EXPECT_EQ(lone, -1) << "two statements committed on their callers' threads";
      lone = i;
      EXPECT_EQ(c.answeredOn, c.caller);
    } else {
      EXPECT_NE(c.answeredOn, c.caller) << i;
      answeringThreads.insert(c.answeredOn);
    }
  }
  EXPECT_NE(lone, -1);
  EXPECT_EQ(answeringThreads.size(), 1u) << "the queued statements were not answered by one committer";
  EXPECT_EQ(ids.size(), static_cast<size_t>(GroupScene::kLate + 1));
  for (int i = 0; i <= GroupScene::kLate; ++i) {
    EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM lorvo_token WHERE username = 's" + std::to_string(i) + "' AND id = " +
                       std::to_string((*scene.call(i).result)->lastInsertId)),
              1);
  }
  // One commit for the lone statement, one for the group.
  EXPECT_EQ(commitsOnFile(t.path()) - before, 2u);
}

TEST(GroupCommit, CloseRunsWhatIsQueuedThenFailsNewStatementsAtOnce) {
  testing::TestDatabase t;
  std::string path = t.path();
  std::optional<GroupScene> scene(std::in_place, t.db());
  std::thread closer([&] { EXPECT_TRUE(t.db().close()); });
  scene->releaseReader();
  closer.join();
  ASSERT_TRUE(scene->allAnswered());
  for (int i = 0; i <= GroupScene::kLate; ++i) {
    const auto& c = scene->call(i);
    EXPECT_TRUE(c.result && *c.result) << i << " " << (c.result && !*c.result ? c.result->error().message() : "");
  }
  scene.reset();

  std::optional<Result<ExecResult>> late;
  t.db().execGrouped("INSERT INTO lorvo_token (username, token) VALUES ('late', 't')", {},
                     [&](Result<ExecResult> r) { late = std::move(r); });
  ASSERT_TRUE(late.has_value()) << "a statement after close was not answered at once";
  ASSERT_FALSE(*late);
  EXPECT_EQ(late->error().message(), "sql: database is closed");

  Database reopened(path);
  int64_t rows = 0;
  ASSERT_TRUE(reopened.query("SELECT COUNT(*) FROM lorvo_token", {}, [&](const Row& r) -> Status {
    rows = r.int64(0).value_or(-1);
    return {};
  }));
  EXPECT_EQ(rows, GroupScene::kLate + 1);
}

// close() while a lone statement commits on its caller's thread and the committer, started
// earlier, sleeps: the end of that commit wakes the committer to stop, and close() returns.
constexpr const char* kLoneInsert = "INSERT INTO lorvo_token (username, token) VALUES ('lone', 't')";

TEST(GroupCommit, CloseDuringALoneCommitReturns) {
  testing::TestDatabase t;
  {
    GroupScene startsTheCommitter(t.db());
    startsTheCommitter.releaseReader();
    ASSERT_TRUE(startsTheCommitter.allAnswered());
  }
  std::promise<void> release;
  std::atomic<bool> holding{false};
  std::jthread holder([&] {
    (void)t.db().query("SELECT 1", {}, [&](const Row&) -> Status {
      holding = true;
      release.get_future().wait();
      return {};
    });
  });
  ASSERT_TRUE(testing::eventually([&] { return holding.load(); }));
  auto lone = std::async(std::launch::async, [&] {
    return testing::awaitResult<Result<ExecResult>>(
        [&](auto done) { t.db().execGrouped(kLoneInsert, {}, done); });
  });
  // Let the statement reach the connection and close() the committer's stop, both waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto closing = std::async(std::launch::async, [&] { return t.db().close(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  release.set_value();
  if (closing.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "close() did not return";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  EXPECT_TRUE(closing.get());
  auto r = lone.get();
  EXPECT_TRUE(r) << r.error().message();
}

// ---- Another process's lock ----------------------------------------------------------------------

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

milliseconds since(SteadyClock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(SteadyClock::now() - t);
}

constexpr const char* kTokenInsert = "INSERT INTO lorvo_token (username, token) VALUES (?, 't')";
constexpr const char* kReaderLock = "BEGIN; SELECT count(*) FROM lorvo_token";  // a backup copying the file

// The thread that hands over a grouped statement serves other clients: it goes on at once while
// another process holds the file, whether its statement meets the lock itself or would have to
// wait behind a plain write of ours that is sitting out that lock. The committer waits instead.
TEST(OutsideLock, CallerOfAGroupedStatementGoesOnAtOnce) {
  struct Case {
    const char* name;
    bool plainWriteWaiting;
  };
  for (Case c : {Case{"the statement meets the lock", false}, Case{"a plain write waits for the lock", true}}) {
    SCOPED_TRACE(c.name);
    testing::TestDatabase t;
    testing::OutsideLock lock(t.path(), "BEGIN IMMEDIATE", milliseconds(600));
    ASSERT_TRUE(lock.taken());
    auto began = SteadyClock::now();
    std::optional<Result<ExecResult>> plainResult;
    std::jthread plain;  // joined however the case ends
    if (c.plainWriteWaiting) {
      plain = std::jthread([&] { plainResult = t.db().exec(kTokenInsert, {std::string_view("plain")}); });
      // The plain write holds the connection while it sits out the lock.
      ASSERT_TRUE(testing::eventually(
          [&] { return !t.db().tryQuery("SELECT 1", {}, [](const Row&) -> Status { return {}; }).has_value(); }));
    }
    auto answer = std::make_shared<std::promise<std::pair<Result<ExecResult>, std::thread::id>>>();
    auto answered = answer->get_future();
    auto handedOver = SteadyClock::now();
    t.db().execGrouped(kTokenInsert, {std::string_view("grouped")}, [answer](Result<ExecResult> r) {
      answer->set_value({std::move(r), std::this_thread::get_id()});
    });
    EXPECT_LT(since(handedOver), milliseconds(300));
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto [result, thread] = answered.get();
    EXPECT_TRUE(result) << result.error().message();
    EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_GE(since(began), milliseconds(550)) << "answered before the lock was let go";
    if (plain.joinable()) {
      plain.join();
      EXPECT_TRUE(plainResult && *plainResult);
    }
    EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM lorvo_token"), c.plainWriteWaiting ? 2 : 1);
  }
}

// Statements that arrive together while another process holds the file: a lock let go within the
// busy timeout only delays them; one held longer fails each with the busy text, after one wait
// per group rather than one wait per statement (the connection is held all the while).
TEST(OutsideLock, GroupedStatementsWaitOncePerGroup) {
  struct Case {
    const char* name;
    const char* begin;
    milliseconds hold;
    milliseconds busyTimeout;
    bool stored;
  };
  const Case cases[] = {
      {"write lock let go in time", "BEGIN IMMEDIATE", milliseconds(300), kBusyTimeout, true},
      {"read lock let go in time", kReaderLock, milliseconds(300), kBusyTimeout, true},
      {"write lock held past the timeout", "BEGIN IMMEDIATE", milliseconds(20000), milliseconds(300), false},
      {"read lock held past the timeout", kReaderLock, milliseconds(20000), milliseconds(300), false},
  };
  constexpr int kCallers = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestDatabase t(c.busyTimeout);
    testing::OutsideLock lock(t.path(), c.begin, c.hold);
    ASSERT_TRUE(lock.taken());
    std::vector<std::optional<Result<ExecResult>>> results(kCallers);
    std::vector<milliseconds> took(kCallers), sinceLock(kCallers);
    std::vector<std::thread> callers;
    auto locked = SteadyClock::now();
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        auto began = SteadyClock::now();
        std::string name = "c" + std::to_string(i);
        results[i] = testing::awaitResult<Result<ExecResult>>(
            [&](auto done) { t.db().execGrouped(kTokenInsert, {name}, done); });
        took[i] = since(began);
        sinceLock[i] = since(locked);
      });
    }
    for (auto& th : callers) th.join();
    std::set<int64_t> ids;
    for (int i = 0; i < kCallers; ++i) {
      const Result<ExecResult>& r = *results[i];
      EXPECT_GE(sinceLock[i], std::min(c.hold, c.busyTimeout) - milliseconds(50)) << i << " did not wait";
      if (c.stored) {
        ASSERT_TRUE(r) << i << " " << r.error().message();
        ids.insert(r->lastInsertId);
        EXPECT_LT(took[i], milliseconds(2000)) << i;
      } else {
        ASSERT_FALSE(r) << i;
        EXPECT_EQ(r.error().message(), "database is locked (5) (SQLITE_BUSY)");
        // Eight statements one wait each would take 2.4 s; at most two groups' waits are allowed.
        EXPECT_LT(took[i], milliseconds(1000)) << i;
      }
    }
    lock.release();
    EXPECT_EQ(ids.size(), c.stored ? static_cast<size_t>(kCallers) : 0u);
    EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM lorvo_token"), c.stored ? kCallers : 0);
  }
}

// A read that never waits may run on a network thread, so it does not sit out another process's
// lock (it fails at once); any other read waits like a write.
TEST(OutsideLock, TryQueryFailsAtOnceOtherReadsWait) {
  testing::TestDatabase t;
  testing::OutsideLock lock(t.path(), "BEGIN EXCLUSIVE", milliseconds(400));
  ASSERT_TRUE(lock.taken());
  auto count = [&] {
    return t.db().query("SELECT COUNT(*) FROM lorvo_token", {}, [](const Row&) -> Status { return {}; });
  };
  auto began = SteadyClock::now();
  {
    auto st = t.db().tryQuery("SELECT COUNT(*) FROM lorvo_token", {}, [](const Row&) -> Status { return {}; });
    ASSERT_TRUE(st.has_value());
    ASSERT_FALSE(*st);
    EXPECT_EQ(st->error().message(), "database is locked (5) (SQLITE_BUSY)");
    EXPECT_LT(since(began), milliseconds(200));
  }
  auto st = count();
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_GE(since(began), milliseconds(350));
  // The no-wait of tryQuery ended with it.
  testing::OutsideLock again(t.path(), "BEGIN EXCLUSIVE", milliseconds(300));
  ASSERT_TRUE(again.taken());
  EXPECT_TRUE(count());
}

}  // namespace
}  // namespace pricing::database
