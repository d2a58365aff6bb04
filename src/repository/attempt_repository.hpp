#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "database/db.hpp"
#include "model/pricing_attempt.hpp"

namespace pricing::repository {

// The pricing_attempt table: the decision record of every pricing cycle. Every call is one
// statement on the database it is given, but insertAndPrune, which is one transaction.
class AttemptRepository {
 public:
  explicit AttemptRepository(database::Database& db) : db_(db) {}

  // The new row's id (a.id is not used). Error: "插入定价记录失败: %w".
  Result<int64_t> insert(const model::PricingAttempt& a) const;
  // The records of a goods row, newest first, at most limit, only those with an id below `before`
  // when given. Error: "查询定价记录失败: %w".
  Result<std::vector<model::PricingAttempt>> listForGoods(int64_t goodsId, int64_t limit,
                                                          std::optional<int64_t> before = std::nullopt) const;
  // The newest record of each of the goods rows, all in one statement (a page of the stock list
  // reads them at once): at most one per id, in no set order, none for a row without records.
  // Error: "查询定价记录失败: %w".
  Result<std::vector<model::PricingAttempt>> newestOfEach(const std::vector<int64_t>& goodsIds) const;

  // Writes what became of a callback into a record: its state (model::callback), the shop's status
  // (none: no answer, and the last answer stays), and a note added after the ones before (none
  // when empty). Error: "更新定价记录失败: %w".
  Status noteCallback(int64_t id, std::string_view callback, std::optional<int64_t> status,
                      std::string_view note) const;
  // Notes the seller's review of a held record ("approved", "rejected"). Error: "更新定价记录失败: %w".
  Status noteReview(int64_t id, std::string_view review) const;
  // The newest record of the book that stored a price (priced or fallback, or held and approved),
  // if any.
  // Error: "查询定价记录失败: %w".
  Result<std::optional<int64_t>> latestPriced(int64_t goodsId) const;

  // Pruning, at most batch rows per call, so that a large backlog (a lowered limit, a long stop)
  // is worked off over several cycles instead of holding the database in one long statement. Each
  // returns the number of rows removed. Error: "清理定价记录失败: %w".
  //
  // The records of a goods row beyond its newest keep.
  Result<int64_t> pruneBeyond(int64_t goodsId, int64_t keep, int64_t batch) const;
  // The records started before cutoff (a startedAt text: the texts sort as the times do).
  Result<int64_t> pruneOlderThan(std::string_view cutoff, int64_t batch) const;

  // A cycle's record and the pruning after it, in one transaction: one commit (one wait for the
  // disk) instead of one per statement. The record's book keeps its newest keepPerGoods records;
  // with a cutoff, the records started before it go too; each pruning removes at most batch. The
  // pruning runs only once the record is in, and the age only once the book's pruning worked; a
  // failed pruning leaves the record in. Errors: as insert and the pruning above.
  struct Retention {
    int64_t keepPerGoods = 0;
    int64_t batch = 0;
    std::optional<std::string> cutoff;
  };
  struct Saved {
    Result<int64_t> id;      // the record's
    Result<int64_t> pruned;  // rows removed
  };
  Saved insertAndPrune(const model::PricingAttempt& a, const Retention& retention) const;

  // A record and the title of its book, for the list of the newest records across the stock.
  struct TitledAttempt {
    model::PricingAttempt record;
    // Cut to the caller's number of characters, with "…" after a cut; none when the book's row is
    // gone (a book deleted since its record was written).
    std::optional<std::string> bookName;
  };
  // The records with an id above after and below before, previews left out, newest first, at most
  // limit; each title cut to titleChars characters. One range of the table's rowid read backwards
  // and one lookup by id per title, whatever the table's size. Error: "查询定价记录失败: %w".
  Result<std::vector<TitledAttempt>> newestAcrossStock(int64_t after, int64_t before, int64_t limit,
                                                       int64_t titleChars) const;

 private:
  database::Database& db_;
};

}  // namespace pricing::repository
