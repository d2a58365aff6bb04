// The stock list's search and totals are read from what triggers keep beside the goods table (a
// trigram index of the texts a seller searches by, one row of counts). Each test holds them to a plain scan of the
// rows after changes from the service and from outside.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "database/db.hpp"
#include "database/schema.hpp"
#include "repository/goods_repository.hpp"
#include "support/await.hpp"
#include "support/temp_dir.hpp"
#include "support/test_db.hpp"

namespace pricing::repository {
namespace {

using Status_ = StockFilter::Status;

struct Book {
  std::string isbn, title, outId;
  std::string author = "作者", publisher = "出版社";
};

// Titles that a trigram index could get wrong: CJK runs, case, quotes and FTS syntax, spaces,
// titles shorter than a run, one that repeats a run, bytes that are not UTF-8, and a book that
// matches by its ISBN, its out_id and its title at once.
const std::vector<Book> kBooks = {
    {"9787020002207", "红楼梦（全两册）", "A1"},
    {"9787020002208", "红楼梦研究", "A2"},
    {"9787101003048", "脂砚斋重评石头记 红楼", "A3"},
    {"9780000000001", "Alpha Beta", "B1"},
    {"9780000000002", "alpha beta", "B2"},
    {"9780000000003", "ALPHABET", "B3"},
    {"9780000000004", "say \"hi\" AND NOT bye", "C1"},
    {"9780000000005", "a*b OR c NEAR(d)", "C2"},
    {"9780000000006", "红楼", "C3"},
    {"9780000000007", "", "C4"},
    {"9780000000008", "aaaaaa", "C5"},
    {"9780000000009", "50% off_now", "红楼梦"},
    {"红楼梦", "no title match", "D1"},
    {"9780000000010", std::string("bad \xff\xfe\xfd bytes"), "D2"},
    {"ALPHABET", "ALPHABET soup", "ALPHABET"},  // found three ways, counted once
};

const std::vector<std::string> kSearches = {
    "红楼梦", "楼梦", "红楼", "梦", "石头记 红", "Alpha", "alpha", "ALP", "pha be", "\"hi\"", "hi\" AND",
    "AND NOT", "ALPHABET", "a*b", "NEAR(d)", "aaaa", "aaaaaaa", "50%", "off_", "%", "A1", "B", "9787020002207",
    "978702000220", "no title", "作者", "出版", "出版社", "9787101", "0000000001", "a1", "b", "alphabet SOUP",
    "Hi\"", std::string("\xff\xfe\xfd"), std::string("\xfe\xfd b"), "   ", "册）", "bytes", "bad ", std::string("a\0b", 3), std::string("红\0楼梦", 10),
};

std::string asciiLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A search finds an ISBN or out_id given whole, or any of the book's texts holding it, ASCII
// letters in either case (the only letters with case among these books).
bool matches(const Book& b, const std::string& q) {
  if (b.isbn == q || b.outId == q) return true;
  for (const std::string* text : {&b.title, &b.author, &b.publisher, &b.isbn, &b.outId})
    if (asciiLower(*text).find(asciiLower(q)) != std::string::npos) return true;
  return false;
}

class StockSummary : public ::testing::Test {
 protected:
  void add(const Book& b) {
    auto id = testing::awaitResult<Result<int64_t>>([&](auto done) {
      goods.Insert(b.isbn, b.title, b.author, b.publisher, b.outId, "", "u1", 0, 0, 0, 0, done);
    });
    ASSERT_TRUE(id) << id.error().message();
    books.push_back({*id, b});
  }
  // Every search against the books as they stand, for two filters: the page's ids and the total.
  void expectSearchesMatchAScan() {
    for (const std::string& q : kSearches) {
      for (Status_ status : {Status_::all, Status_::waiting}) {
        std::vector<int64_t> want;
        for (auto it = books.rbegin(); it != books.rend(); ++it)
          if (matches(it->second, q)) want.push_back(it->first);
        StockFilter filter{status, q};
        auto page = goods.listStock(filter, 1000, std::nullopt);
        ASSERT_TRUE(page) << q << ": " << page.error().message();
        std::vector<int64_t> got;
        for (const auto& g : *page) got.push_back(g.id);
        EXPECT_EQ(got, want) << "q=" << q;
        auto total = goods.countStock(filter);
        ASSERT_TRUE(total) << q << ": " << total.error().message();
        EXPECT_EQ(*total, static_cast<int64_t>(want.size())) << "q=" << q;
      }
    }
  }
  // The four totals without a search, against a count of the rows.
  void expectCountsMatchAScan(const std::string& when) {
    const std::pair<Status_, const char*> cases[] = {
        {Status_::all, "1"},
        {Status_::waiting, "final_price IS NULL OR final_price = 0"},
        {Status_::priced, "final_price IS NOT NULL AND final_price <> 0"},
        {Status_::failing, "(final_price IS NULL OR final_price = 0) AND fail_count > 0"},
    };
    for (const auto& [status, where] : cases) {
      auto n = goods.countStock(StockFilter{status, ""});
      ASSERT_TRUE(n) << n.error().message();
      EXPECT_EQ(*n, t.scalar(std::string("SELECT COUNT(*) FROM goods_pricing WHERE ") + where))
          << when << ", status " << static_cast<int>(status);
    }
  }
  testing::TestDatabase t;
  GoodsRepository goods{t.db()};
  std::vector<std::pair<int64_t, Book>> books;
};

// The title index holds the books up to its mark; the search reads the titles beyond it. Every
// search finds the same books whether the index is behind, partly caught up or up to date, and
// after outside changes on both sides of the mark.
TEST_F(StockSummary, SearchesFindWhatAScanFindsWhereverTheIndexStands) {
  for (const Book& b : kBooks) add(b);
  auto mark = [&] { return t.scalar("SELECT through FROM goods_title_search_mark"); };
  EXPECT_EQ(mark(), 0);
  {
    SCOPED_TRACE("nothing indexed");
    expectSearchesMatchAScan();
  }
  auto added = goods.indexNewTitles(6);
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(*added, 6);
  EXPECT_EQ(mark(), 6);
  {
    SCOPED_TRACE("indexed up to 6");
    expectSearchesMatchAScan();
  }

  // Titles changed and rows removed from outside, below and beyond the mark; a row put back
  // below it under an id of its own.
  t.sql("UPDATE goods_pricing SET book_name = 'Alphabet soup 红楼梦' WHERE id IN (4, 9)");
  t.sql("UPDATE goods_pricing SET book_name = NULL WHERE id = 1");
  t.sql("DELETE FROM goods_pricing WHERE id IN (2, 10)");
  t.sql("INSERT INTO goods_pricing (id, isbn, book_name, out_id) VALUES (2, 'x', 'ALPHA 红楼梦', 'E1')");
  books[3].second.title = books[8].second.title = "Alphabet soup 红楼梦";
  books[0].second.title = "";  // NULL matches no search, as an empty title
  books[1].second = {"x", "ALPHA 红楼梦", "E1", "", ""};
  books.erase(books.begin() + 9);
  {
    SCOPED_TRACE("outside changes");
    expectSearchesMatchAScan();
  }
  added = goods.indexNewTitles(1000);
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(*added, static_cast<int64_t>(kBooks.size()) - 7);  // ids 7 .. 15 less the removed 10
  EXPECT_EQ(mark(), static_cast<int64_t>(kBooks.size()));
  added = goods.indexNewTitles(1000);
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, 0);
  {
    SCOPED_TRACE("up to date");
    expectSearchesMatchAScan();
  }
  t.sql("UPDATE goods_pricing SET book_name = '红楼' WHERE id = 12");
  books[10].second.title = "红楼";
  {
    SCOPED_TRACE("a title changed below the mark");
    expectSearchesMatchAScan();
  }
}

// What a seller types to find a book: any part of its title, author, publisher, ISBN or out_id,
// in any letter case; texts shorter than the index's runs are scanned for, the same way. Each
// search is made before the index has the books and again once it has them.
TEST_F(StockSummary, SearchesFindBooksByAnyOfTheirTextsInAnyCase) {
  add({"9780747532699", "Harry Potter and the Philosopher's Stone", "SH-0001a", "J. K. Rowling", "Bloomsbury"});
  add({"9787020002207", "红楼梦", "SH-0002", "曹雪芹", "人民文学出版社"});
  add({"9780261102217", "THE HOBBIT", "hb-77", "J. R. R. Tolkien", "Allen & Unwin"});
  const std::pair<std::string, std::vector<int64_t>> cases[] = {
      {"harry", {1}},         {"HARRY potter", {1}},   {"hobbit", {3}},        {"rowling", {1}},
      {"曹雪芹", {2}},        {"bloomsbury", {1}},     {"人民文学", {2}},       {"7532", {1}},
      {"02207", {2}},         {"9787020002207", {2}},  {"sh-0001A", {1}},     {"HB-77", {3}},
      {"sh-", {2, 1}},        {"j.", {3, 1}},          {"Hb", {3}},            {"the", {3, 1}},
      {"tolkien allen", {}},  {"zzz", {}},
  };
  for (bool indexed : {false, true}) {
    if (indexed) {
      ASSERT_TRUE(goods.indexNewTitles(10));
    }
    for (const auto& [q, want] : cases) {
      auto page = goods.listStock(StockFilter{Status_::all, q}, 10, std::nullopt);
      ASSERT_TRUE(page) << q << ": " << page.error().message();
      std::vector<int64_t> got;
      for (const auto& g : *page) got.push_back(g.id);
      EXPECT_EQ(got, want) << "q=" << q << (indexed ? ", indexed" : ", not indexed");
      auto total = goods.countStock(StockFilter{Status_::waiting, q});
      ASSERT_TRUE(total);
      EXPECT_EQ(*total, static_cast<int64_t>(want.size())) << "q=" << q;
    }
  }
}

TEST_F(StockSummary, SearchesKeepTheirPagesAndFilters) {
  for (int i = 0; i < 30; ++i) add({"isbn-" + std::to_string(i), "红楼梦 第" + std::to_string(i) + "回", "o" + std::to_string(i)});
  ASSERT_TRUE(goods.indexNewTitles(20));  // the pages cross the index's mark
  ASSERT_TRUE(goods.UpdatePrice(30, 10, 1, 11));
  ASSERT_TRUE(goods.UpdatePrice(28, 10, 1, 11));
  auto page = goods.listStock(StockFilter{Status_::priced, "红楼梦"}, 5, std::nullopt);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].id, 30);
  EXPECT_EQ((*page)[1].id, 28);
  page = goods.listStock(StockFilter{Status_::waiting, "红楼梦"}, 3, 27);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 3u);
  EXPECT_EQ((*page)[0].id, 26);
  EXPECT_EQ((*page)[2].id, 24);
  auto total = goods.countStock(StockFilter{Status_::waiting, "红楼梦"});
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, 28);
}

TEST_F(StockSummary, CountsFollowEveryChangeOfTheRows) {
  expectCountsMatchAScan("empty");
  for (int i = 0; i < 8; ++i) add({"i" + std::to_string(i), "t", "o" + std::to_string(i)});
  expectCountsMatchAScan("registered");
  ASSERT_TRUE(goods.UpdatePrice(1, 10, 1, 11));
  ASSERT_TRUE(goods.UpdatePrice(2, 0, 0, 0));  // priced at 0: still waiting
  ASSERT_TRUE(goods.MarkFailed(3));
  ASSERT_TRUE(goods.MarkFailed(3));
  ASSERT_TRUE(goods.MarkFailed(4));
  expectCountsMatchAScan("priced and failed");
  ASSERT_TRUE(goods.UpdatePrice(4, 9, 1, 10));  // a failing book priced at last
  ASSERT_TRUE(goods.Requeue(1));
  ASSERT_TRUE(goods.MarkFailed(1));
  expectCountsMatchAScan("requeued");
  t.sql("UPDATE goods_pricing SET fail_count = NULL WHERE id = 5");
  t.sql("UPDATE goods_pricing SET final_price = 7, fail_count = 3 WHERE id IN (6, 7)");
  t.sql("UPDATE goods_pricing SET final_price = 0 WHERE id = 7");
  t.sql("DELETE FROM goods_pricing WHERE id IN (3, 6)");
  t.sql("INSERT INTO goods_pricing (isbn, final_price, fail_count) VALUES ('x', 5, 2), ('y', NULL, 1), ('z', 0, NULL)");
  expectCountsMatchAScan("changed from outside");
  t.sql("DELETE FROM goods_pricing");
  expectCountsMatchAScan("emptied");
}

// A book's state is told in SQL by the counts the triggers keep and by the stock's filters with and
// without a search, and in C++ by Book::status(). Rows in every state, inserted, moved from
// each state to every other and removed, are the same books whichever way they are asked for.
TEST_F(StockSummary, EveryWayOfTellingTheStatesAgrees) {
  // final_price and fail_count as written into the row, edge values included: 0 written as an
  // integer, a real and a text, minus zero, a price below zero or tiny, counts NULL or below zero.
  const std::pair<const char*, const char*> kStates[] = {
      {"NULL", "0"},  {"NULL", "3"},  {"NULL", "NULL"}, {"0", "0"},    {"0", "1"},  {"0.0", "-2"},
      {"-0.0", "5"},  {"'0'", "'2'"}, {"12.5", "0"},    {"12.5", "4"}, {"-3", "1"}, {"1e-300", "NULL"},
  };
  const size_t n = std::size(kStates);
  for (size_t i = 0; i < n; ++i) add({"9787", "ab", "o" + std::to_string(i)});
  // Row i (id i + 1) takes the state `shift` further on in the table (one script, one commit).
  auto place = [&](size_t shift) {
    std::string script;
    for (size_t i = 0; i < n; ++i) {
      const auto& [finalPrice, failCount] = kStates[(i + shift) % n];
      script += std::string("UPDATE goods_pricing SET final_price = ") + finalPrice + ", fail_count = " + failCount +
                " WHERE id = " + std::to_string(i + 1) + ";";
    }
    t.sql(script);
  };
  auto ids = [](const std::vector<model::Book>& rows) {
    std::vector<int64_t> out;
    for (const auto& g : rows) out.push_back(g.id);
    return out;
  };
  auto expectAgreement = [&](const std::string& when) {
    SCOPED_TRACE(when);
    auto all = goods.listStock(StockFilter{Status_::all, ""}, 1000, std::nullopt);
    ASSERT_TRUE(all) << all.error().message();
    std::map<std::string, std::vector<int64_t>> byStatus;  // newest first, as the pages list them
    for (const auto& g : *all) byStatus[g.status()].push_back(g.id);
    std::vector<int64_t> waiting;
    for (const auto& g : *all)
      if (std::string(g.status()) != "priced") waiting.push_back(g.id);
    const std::pair<Status_, std::vector<int64_t>> cases[] = {
        {Status_::all, ids(*all)},
        {Status_::waiting, waiting},
        {Status_::priced, byStatus["priced"]},
        {Status_::failing, byStatus["failing"]},
    };
    for (const auto& [status, want] : cases) {
      // No search (the triggers' counts), a search through the indexes, and a scan of the titles.
      for (const char* q : {"", "9787", "ab"}) {
        const StockFilter filter{status, q};
        auto page = goods.listStock(filter, 1000, std::nullopt);
        ASSERT_TRUE(page) << page.error().message();
        EXPECT_EQ(ids(*page), want) << "status " << static_cast<int>(status) << ", q=" << q;
        auto total = goods.countStock(filter);
        ASSERT_TRUE(total) << total.error().message();
        EXPECT_EQ(*total, static_cast<int64_t>(want.size())) << "status " << static_cast<int>(status) << ", q=" << q;
      }
    }
  };
  place(0);
  expectAgreement("inserted");
  for (size_t shift = 1; shift < n; ++shift) {
    // Every row leaves its state for the one `shift` further on: each state to every other.
    place(0);
    place(shift);
    expectAgreement("moved by " + std::to_string(shift));
  }
  t.sql("UPDATE goods_pricing SET final_price = NULL WHERE id % 3 = 0");
  t.sql("DELETE FROM goods_pricing WHERE id % 2 = 0");
  expectAgreement("some removed");
  t.sql("UPDATE goods_pricing SET final_price = 1");
  expectAgreement("all priced");
  t.sql("DELETE FROM goods_pricing");
  expectAgreement("emptied");
}

// A file written before the summary existed gets it at its next start, filled from its rows, and
// a start with the summary in place leaves it as it is.
TEST(StockSummaryStart, AStockFromBeforeIsSummedOnce) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "goods_pricing.db").string();
  {
    database::Database old(path);
    ASSERT_TRUE(old.execScript(database::kSchemaScript));
    ASSERT_TRUE(old.execScript(
        "INSERT INTO goods_pricing (isbn, book_name, out_id, final_price, fail_count) VALUES"
        " ('1', '红楼梦', 'a', NULL, 0), ('2', '西游记', 'b', 12, 0), ('3', '红楼梦新证', 'c', 0, 2)"));
    ASSERT_TRUE(old.close());
  }
  for (int start = 0; start < 2; ++start) {
    database::Database db(path);
    ASSERT_TRUE(database::createTables(db));
    GoodsRepository goods(db);
    const std::pair<StockFilter, int64_t> cases[] = {
        {{Status_::all, ""}, 3},          {{Status_::waiting, ""}, 2}, {{Status_::priced, ""}, 1},
        {{Status_::failing, ""}, 1},      {{Status_::all, "红楼梦"}, 2}, {{Status_::failing, "红楼梦"}, 1},
        {{Status_::all, "西游记"}, 1},
    };
    for (const auto& [filter, want] : cases) {
      auto n = goods.countStock(filter);
      ASSERT_TRUE(n) << n.error().message();
      EXPECT_EQ(*n, want) << "start " << start << ", q=" << filter.q << ", status " << static_cast<int>(filter.status);
    }
    ASSERT_TRUE(db.exec("INSERT INTO goods_pricing (isbn, book_name, final_price) VALUES ('4', '红楼梦魇', NULL)", {}));
    ASSERT_TRUE(db.exec("DELETE FROM goods_pricing WHERE isbn = '4'", {}));
    ASSERT_TRUE(db.close());
  }
}

// A database whose search index held the titles alone, case kept, gets the index of every text at
// its next start, filled from the rows already there.
TEST(StockSummaryStart, ATitleOnlyIndexFromBeforeIsMadeAgain) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "goods_pricing.db").string();
  {
    database::Database old(path);
    ASSERT_TRUE(database::createTables(old));
    ASSERT_TRUE(old.execScript(std::string(database::kTitleOnlySearchDropScript) +
                               "CREATE VIRTUAL TABLE goods_title_search USING fts5(book_name, content = 'goods_pricing',"
                               " content_rowid = 'id', tokenize = 'trigram case_sensitive 1');"
                               "INSERT INTO goods_pricing (isbn, book_name, author, out_id) VALUES"
                               " ('9780747532699', 'Harry Potter', 'Rowling', 'SH1');"
                               "INSERT INTO goods_title_search (rowid, book_name) VALUES (1, 'Harry Potter');"
                               "UPDATE goods_title_search_mark SET through = 1"));
    ASSERT_TRUE(old.close());
  }
  database::Database db(path);
  ASSERT_TRUE(database::createTables(db));
  GoodsRepository goods(db);
  for (const char* q : {"harry", "rowling", "532699", "sh1"}) {
    auto n = goods.countStock(StockFilter{Status_::all, q});
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 1) << q;
  }
  // The triggers were made again with it: a new title below the mark is found.
  ASSERT_TRUE(db.exec("UPDATE goods_pricing SET book_name = 'Hobbit' WHERE id = 1", {}));
  auto n = goods.countStock(StockFilter{Status_::all, "HOBBIT"});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  ASSERT_TRUE(db.close());
}

// A database whose records came before the competition's summary gets it filled from them at its
// next start: the newest record with listings and the newest price post of each book, removed books
// left out.
TEST(StockSummaryStart, TheCompetitionIsFilledFromTheRecordsOnce) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "goods_pricing.db").string();
  {
    database::Database old(path);
    ASSERT_TRUE(database::createTables(old));
    ASSERT_TRUE(old.execScript(
        "DROP TRIGGER goods_competition_listings; DROP TRIGGER goods_competition_sync_insert;"
        "DROP TRIGGER goods_competition_sync_update; DROP TRIGGER goods_competition_goods_delete;"
        "DROP TABLE goods_competition;"
        "INSERT INTO goods_pricing (id, isbn, final_price) VALUES (1, 'a', 20), (2, 'b', 9);"
        "INSERT INTO pricing_attempt (goods_id, started_at, outcome, listings, price, shipping_fee, callback) VALUES"
        " (1, 't', 'priced', '[{\"price\":30,\"shippingFee\":1}]', 30, 1, 'sent'),"
        " (1, 't', 'priced', '[{\"price\":15,\"shippingFee\":3},{\"price\":12,\"shippingFee\":null}]', 15, 3, 'failed'),"
        " (1, 't', 'failed', '[]', NULL, NULL, NULL),"
        " (2, 't', 'priced', 'not json', 5, 0, 'sent'),"
        " (3, 't', 'priced', '[{\"price\":1}]', 1, 0, 'failed')"));
    ASSERT_TRUE(old.close());
  }
  database::Database db(path);
  ASSERT_TRUE(database::createTables(db));
  GoodsRepository goods(db);
  const int64_t ids[] = {1, 2, 3};
  auto seen = goods.competitionOf(ids);
  ASSERT_TRUE(seen) << seen.error().message();
  ASSERT_EQ(seen->size(), 2u);
  std::map<int64_t, Competition> byId;
  for (const auto& c : *seen) byId[c.goodsId] = c;
  EXPECT_EQ(byId[1].lowest, 12);
  EXPECT_EQ(byId[1].followed, 18);
  EXPECT_EQ(byId[1].sync, "failed");
  EXPECT_EQ(byId[2].lowest, std::nullopt);  // listings that do not read as JSON give no figure
  EXPECT_EQ(byId[2].sync, "sent");
  auto unsynced = goods.countStock(StockFilter{Status_::unsynced, ""});
  ASSERT_TRUE(unsynced);
  EXPECT_EQ(*unsynced, 1);
  ASSERT_TRUE(db.close());
}

}  // namespace
}  // namespace pricing::repository
