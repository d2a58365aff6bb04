#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "common/error.hpp"
#include "database/db.hpp"

namespace pricing::repository {

// When each priced book is next due to be searched again (reprice_adaptive), in the service's own
// table goods_reprice_due (database::adaptiveRepriceSchema).
class RepriceDueRepository {
 public:
  explicit RepriceDueRepository(database::Database& db) : db_(db) {}

  // How many repricings in a row found the book's price unchanged; nullopt when it has no row.
  // Error: "查询复查时间失败: %w".
  Result<std::optional<int64_t>> unchangedCount(int64_t goodsId) const;
  // Sets the book's next due time (UTC, "YYYY-MM-DD HH:MM:SS") and its count of unchanged
  // repricings. Error: "保存复查时间失败: %w".
  Status setDue(int64_t goodsId, const std::string& dueAt, int64_t unchanged) const;
  // The due times of the books given (those that have one), by id. Error: "查询复查时间失败: %w".
  Result<std::map<int64_t, std::string>> dueTimes(std::span<const int64_t> ids) const;

 private:
  database::Database& db_;
};

}  // namespace pricing::repository
