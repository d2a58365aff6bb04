#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "database/db.hpp"

namespace pricing::repository {

// Records by what came of them: stored a price (priced, fallback) or not (failed, refused,
// no_token, store_failed). Previews are never counted: they store nothing and price no book.
struct OutcomeCounts {
  int64_t stored = 0, failed = 0;
};

// The records of one span of time; hour is the first 13 characters of its start, "2024-05-01T08".
struct HourCounts {
  std::string hour;
  OutcomeCounts counts;
};

// What the records say about one token, previews left out.
struct TokenUse {
  // The newest record made with it: when it started, what came of it, the errors it met; all
  // nullopt when it has none (error also when that record met none).
  std::optional<std::string> lastUsedAt, lastOutcome, lastError;
  int64_t uses = 0;      // its records started at or after the `since` given
  // Of those, the searches the marketplace refused: the token's doing (expired, not logged in,
  // too many searches), whether or not the book then got the new price.
  int64_t refusals = 0;
  // And the ones that stored no price for another reason: no listing, no answer, an unusable
  // price. The book's or the network's doing, not the token's.
  int64_t failures = 0;
};

// The figures of the decision records that the statistics route shows. Records are counted through
// ranges of the indexes made for them (see the schema): no count reads a record, nor an index
// entry outside its span. Times are started_at texts (they sort as the times do).
// Error: "查询统计失败: %w".
class StatsRepository {
 public:
  explicit StatsRepository(database::Database& db) : db_(db) {}

  // The records started at or after since.
  Result<OutcomeCounts> recordsSince(std::string_view since) const;
  // The records started at or after since, by hour, oldest first: hours + 1 spans, every one there
  // (none left out for want of records). The first runs from since to the next whole hour, then
  // come `hours` whole hours; the records started after the last of them are in none.
  Result<std::vector<HourCounts>> recordsByHour(std::string_view since, int64_t hours) const;
  // The records made with the token: its newest, and its records started at or after since.
  Result<TokenUse> tokenUse(int64_t tokenId, std::string_view since) const;

 private:
  database::Database& db_;
};

}  // namespace pricing::repository
