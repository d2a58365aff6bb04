#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "database/db.hpp"
#include "model/book.hpp"

namespace pricing::repository {

// The columns an edit of books may set; each one left nullopt stays as it is.
struct GoodsChanges {
  std::optional<std::string> isbn, bookName, author, publishing, quality, outId, userId;
  std::optional<int64_t> queryIndex;
  std::optional<double> placeholderDownPrice, minShippingFee, minPrice;

  bool empty() const {
    return !isbn && !bookName && !author && !publishing && !quality && !outId && !userId && !queryIndex &&
           !placeholderDownPrice && !minShippingFee && !minPrice;
  }
};

// One column of a book that an edit changed, for the log: the goods_pricing column's name and its
// value before and after, as text (amounts with two decimals, "无" for none).
struct ColumnChange {
  std::string column, before, after;
};

struct EditedGoods {
  int64_t id = 0;
  std::vector<ColumnChange> changes;  // empty: the book already had every value given
};

// What an import of a sheet reads of the stock for the file's rows, inside its transaction.
struct ImportLookup {
  std::unordered_map<int64_t, model::Book> byId;  // the books with the ids given and those found by out_id
  // For each out_id given, the ids of every book that has it (none, one, or several).
  std::unordered_map<std::string, std::vector<int64_t>> idsByOutId;
};

// What an import writes: edits of stored books, each setting its columns as update does, and new
// books, each stored as a registration stores one (an amount not given is 0).
struct ImportWrites {
  std::vector<std::pair<int64_t, GoodsChanges>> updates;
  std::vector<model::Book> additions;
};

// The seller's actions on many books at once. Each action takes the ids of the books to act on and
// runs in one transaction, all or nothing; an id without a row is passed over (the caller finds
// the unknown ones first with existing).
class StockActions {
 public:
  explicit StockActions(database::Database& db) : db_(db) {}

  // The ids among those given that have a row, in the order given, each once.
  // Error: "查询记录失败: %w".
  Result<std::vector<int64_t>> existing(std::span<const int64_t> ids) const;

  // The books are never picked until resumed; each keeps its price. Error: "暂停失败: %w".
  Status pause(std::span<const int64_t> ids) const;
  // Error: "恢复失败: %w".
  Status resume(std::span<const int64_t> ids) const;
  // Each book is searched and priced again before the others, in the order given, keeping its
  // price meanwhile (a book asked for already keeps its place). Error: "重新排队失败: %w".
  Status requeue(std::span<const int64_t> ids) const;
  // Each book goes with its records, its queued callback, its held proposal and its requeue and
  // pause entries. Error: "删除失败: %w".
  Status remove(std::span<const int64_t> ids) const;
  // Sets the given columns of every book (and, with requeue, asks for each to be priced again as
  // requeue does); answers what changed in each book, in the order of ids. Error: "修改失败: %w".
  Result<std::vector<EditedGoods>> update(std::span<const int64_t> ids, const GoodsChanges& changes,
                                          bool requeue) const;
  // An import in one transaction, all or nothing: reads the books with the given ids and those with
  // the given out_ids, hands them to decide, and writes what decide returns (nothing for a dry run
  // or a file it refuses). Error: "导入失败: %w".
  Status importSheet(std::span<const int64_t> ids, std::span<const std::string> outIds,
                     const std::function<ImportWrites(const ImportLookup&)>& decide) const;
  // The id of the one book registered with this out_id and user_id (compared exactly); nullopt
  // when none or several have them. Error: "查询记录失败: %w".
  Result<std::optional<int64_t>> registeredOnce(std::string_view outId, std::string_view userId) const;

 private:
  database::Database& db_;
};

// The log's line for an edit: "商品[N]已修改: min_price 9.90→12.00, isbn 1→2".
std::string editLogLine(const EditedGoods& edited);

// The ids as one JSON array, the text the actions' statements read them from (json_each).
std::string idsJson(std::span<const int64_t> ids);

}  // namespace pricing::repository
