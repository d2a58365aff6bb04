#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "database/db.hpp"
#include "model/records.hpp"
#include "model/book.hpp"

namespace pricing::repository {

// Which books a stock read takes.
struct StockFilter {
  // waiting: no final price yet (or 0, which the cycle prices again); failing: waiting with
  // failures counted; priced: the rest; held: a new price waits for review (see holdBooksIn), whatever
  // the book's other status.
  // paused: the seller paused it (see GoodsRepository), whatever its other status.
  // unsynced: the shop has not got the book's current price (its newest price post failed, waits
  // to be tried again or was given up); due: priced, not paused, and its price older than the
  // repricing's cutoff (see GoodsRepository::dueFrom), none without repricing.
  enum class Status { all, waiting, priced, failing, held, paused, unsynced, due };
  Status status = Status::all;
  // empty: any book; else an ISBN or out_id equal to it, or a title, author, publisher, ISBN or
  // out_id holding it in either letter case (see goods_title_search in the schema)
  std::string q;
};

// The order of a sorted stock page; each sorts the books without the figure last, then newest first.
struct StockSort {
  // price: the final price (0 counts as none); gap: the final price less the lowest listing seen;
  // updated: when the row last changed (its price stored or a failure counted); failures: the
  // failures counted.
  enum class By { price, gap, updated, failures };
  By by = By::price;
  bool descending = false;
};

// A book's competition and shop, as the newest records left them (see goods_competition in the
// schema); nullopt where no record said.
struct Competition {
  int64_t goodsId = 0;
  std::optional<double> lowest, followed;  // price plus shipping
  std::optional<std::string> sync;         // one of model::callback
};

// With repricing on: which priced books are due, and how long a failing book rests. The texts are
// updated_at texts, "YYYY-MM-DD HH:MM:SS" UTC.
struct RepriceRules {
  std::string before;  // a priced row updated before this is due
  std::string now;
  int64_t restCapSeconds = 0;  // the longest rest of a failing book
  // reprice_adaptive: a priced book is due at its own time in goods_reprice_due (oldest due first,
  // due when it is at or before `now`) instead of `before`.
  bool adaptive = false;
};

// How many new books the title index takes between two cycles: a bounded time for which the
// database is held, and registrations wait behind it.
inline constexpr int64_t kTitleIndexBatch = 2000;

// Called with a book and the listings of its newest decision record from a search that found a
// listing and kept some (the record's JSON array, see service::listingsJson; nullopt when it has no
// such record; previews have no book and never count). The listings' text lives only during the
// call, which holds the database: it must not use the database, and should be quick.
using BookListingsFn = std::function<void(const model::Book& book, std::optional<std::string_view> listings)>;

// The goods_pricing table; every call is one statement on the database it is given.
class GoodsRepository {
 public:
  explicit GoodsRepository(database::Database& db) : db_(db) {}

  // The new row's id, handed to done once the row is committed (see Database::execGrouped for
  // when and on which thread). Errors: "插入记录失败: %w".
  void Insert(std::string_view isbn, std::string_view bookName, std::string_view author,
              std::string_view publishing, std::string_view outID, std::string_view quality,
              std::string_view userID, int64_t queryIndex, double placeholderDownPrice, double minShippingFee,
              double minPrice, std::function<void(Result<int64_t>)> done) const;
  // An id without a row is a success that changes nothing. Error: "更新价格失败: %w".
  Status UpdatePrice(int64_t id, double price, double shippingFee, double finalPrice) const;
  // Adds one failure. An id without a row is a success that changes nothing.
  // Error: "更新失败次数失败: %w".
  Status MarkFailed(int64_t id) const;
  // One row despite the name: the next row to price (unpriced, fewest failures, most recently
  // updated), nullopt when none. Error: "查询记录失败: %w".
  Result<std::optional<model::GoodsPricing>> GetAllOrderByUpdatedAt() const;
  // The cycle's pick (see nextToPrice).
  struct Pick {
    model::GoodsPricing goods;  // with finalPrice: the price it has (none, or 0, when it waits)
    bool requeued = false;      // asked for by Requeue: the cycle calls clearRequeue once it searched
  };
  // The cycle's pick, in this order: the book whose Requeue is oldest; GetAllOrderByUpdatedAt's
  // row; with repricing rules, the priced row whose price is oldest and older than rules.before.
  // With the rules, a waiting row that failed k times is passed over until min(2^k minutes,
  // rules.restCapSeconds) after its last failure, so that books nobody can find do not take every
  // turn from the books due for repricing. Error: "查询记录失败: %w".
  // `busy`: books in a cycle already (several at once, search_concurrency), passed by.
  Result<std::optional<Pick>> nextToPrice(const std::optional<RepriceRules>& rules,
                                          const std::vector<int64_t>& busy = {}) const;
  // How many priced rows (not paused) have a price older than the cutoff. Error: "查询记录失败: %w".
  Result<int64_t> countDueForRepricing(const std::string& repriceBefore) const;
  // With reprice_adaptive: how many priced rows (not paused) are due at or before `now`
  // (goods_reprice_due). Error: "查询记录失败: %w".
  Result<int64_t> countDueAdaptive(const std::string& now) const;
  // How many waiting rows nextToPrice could take now under the rules (the resting and the paused
  // ones left out). Error: "查询记录失败: %w".
  Result<int64_t> countPickableWaiting(const RepriceRules& rules) const;
  // How many priced books wait for a Requeue's search (the waiting ones are counted as waiting, the
  // paused ones not at all). Error: "查询记录失败: %w".
  Result<int64_t> countRequeued() const;
  // How many waiting books are held (see holdBooksIn): the cycle passes them over. Error: "查询记录失败: %w".
  Result<int64_t> countHeldWaiting() const;
  // How many waiting books are paused. Error: "查询记录失败: %w".
  Result<int64_t> countPausedWaiting() const;
  // Asks for the book to be searched and priced again at the next cycle, before any other book; it
  // keeps its price (and its place among the priced) until a new one is found. False when no row
  // has the id. Error: "重新排队失败: %w".
  Result<bool> Requeue(int64_t id) const;
  // The cycle has searched for a requeued book. Error: "重新排队失败: %w".
  Status clearRequeue(int64_t id) const;
  // The row with the id, every column; nullopt when there is none. Error: "查询记录失败: %w".
  Result<std::optional<model::Book>> findById(int64_t id) const;
  // A page of the stock, newest first (id descending): at most limit rows, only ids below
  // beforeId when given (the keyset cursor). Error: "查询记录失败: %w".
  Result<std::vector<model::Book>> listStock(const StockFilter& filter, int64_t limit,
                                                    std::optional<int64_t> beforeId) const;
  // A page of the stock in the given order: at most limit rows after the first offset ones.
  // Error: "查询记录失败: %w".
  Result<std::vector<model::Book>> listStockSorted(const StockFilter& filter, const StockSort& sort, int64_t limit,
                                                   int64_t offset) const;
  // The competition of each book with one of these ids that has any (any order). Error: "查询记录失败: %w".
  Result<std::vector<Competition>> competitionOf(std::span<const int64_t> ids) const;
  // Each book of listStock's page, in its order, with its newest recorded listings (one seek
  // backwards in the records' index per book): the id of the last book, nullopt when the page was
  // empty. Error: "查询记录失败: %w".
  Result<std::optional<int64_t>> eachWithListings(const StockFilter& filter, int64_t limit,
                                                  std::optional<int64_t> beforeId, const BookListingsFn& fn) const;
  // Each book with one of these ids (any order; an id without a row gives nothing), newest first,
  // with its newest recorded listings. Error: "查询记录失败: %w".
  Status eachWithListings(std::span<const int64_t> ids, const BookListingsFn& fn) const;
  // How many rows the filter takes. Error: "查询记录失败: %w".
  Result<int64_t> countStock(const StockFilter& filter) const;
  // The ids of every row the filter takes, newest first (listStock's order, without pages).
  // Error: "查询记录失败: %w".
  Result<std::vector<int64_t>> matchingIds(const StockFilter& filter) const;
  // Adds the texts of up to batch books registered since the last call to the text index that
  // searches read (a search reads the texts beyond it one by one): the number added, 0 without a
  // write when there are none. Error: "更新书名索引失败: %w".
  Result<int64_t> indexNewTitles(int64_t batch) const;

  // Books with an entry in `table` (a fixed name: the held prices, whose table has a goods_id
  // column) are held: never picked while the entry is there, their status "held" in the stock's
  // reads, and the filter "held" lists them. Called once, before any pick or read.
  void holdBooksIn(const std::string& table) {
    excludeBooksIn(table);
    heldCondition_ = "goods_pricing.id IN (SELECT goods_id FROM " + table + ")";
  }

  // With repricing: the cutoff of the filter "due" (RepriceRules::before at the time of the read).
  // Called once, before any read; without it no book is due.
  void dueFrom(std::function<std::optional<std::string>()> cutoff) { dueCutoff_ = std::move(cutoff); }

  // Books with an entry in goods_paused are paused the same way, always: never picked, their
  // status "paused" (before "held"), listed by the filter "paused".

 private:
  // listStock's statement with moreColumns (", <expression>", or empty) after the book's columns.
  Status stockPage(const StockFilter& filter, int64_t limit, std::optional<int64_t> beforeId,
                   std::string_view moreColumns, const database::Database::RowFn& onRow) const;

  // The pick passes by the books with an entry in `table` (a fixed name whose goods_id is its key
  // or unique): one NOT IN per table, each read through that key, so the pick stays one statement
  // over indexes however many tables hold books back.
  void excludeBooksIn(const std::string& table) {
    pickExclusion_ += " AND goods_pricing.id NOT IN (SELECT goods_id FROM " + table + ")";
  }

  database::Database& db_;
  // Each exclusion starts with " AND "; the paused books are always among them.
  std::string pickExclusion_ = " AND goods_pricing.id NOT IN (SELECT goods_id FROM goods_paused)";
  std::string heldCondition_ = "0";  // true of a held book
  std::function<std::optional<std::string>()> dueCutoff_;
  // The condition of a filter's status, without its search text.
  std::string statusCondition(const StockFilter& filter) const;
};

// True of a paused book's goods_pricing row.
inline constexpr const char* kPausedCondition = "goods_pricing.id IN (SELECT goods_id FROM goods_paused)";

}  // namespace pricing::repository
