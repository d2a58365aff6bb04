#include "repository/stats_repository.hpp"

#include "model/pricing_attempt.hpp"

namespace pricing::repository {

namespace {

// The two classes of outcome, as the list of an IN.
const std::string& storedOutcomes() {
  static const std::string list =
      std::string("'") + model::outcome::kPriced + "', '" + model::outcome::kFallback + "'";
  return list;
}
const std::string& failedOutcomes() {
  static const std::string list = std::string("'") + model::outcome::kFailed + "', '" + model::outcome::kRefused +
                                  "', '" + model::outcome::kNoToken + "', '" + model::outcome::kStoreFailed + "'";
  return list;
}
// The failures that are not a token's doing (a refusal is counted on its own).
const std::string& otherFailedOutcomes() {
  static const std::string list = std::string("'") + model::outcome::kFailed + "', '" + model::outcome::kNoToken +
                                  "', '" + model::outcome::kStoreFailed + "'";
  return list;
}

// A subquery counting the records of a class that meet a condition on token_id and started_at. It
// reads one range of an index whose columns run (..., preview, outcome, started_at) per outcome,
// counting entries without reading them: several times faster than a pass that looks at each
// record's outcome or groups by hour.
std::string countOf(const std::string& outcomes, std::string_view condition) {
  return "(SELECT COUNT(*) FROM pricing_attempt WHERE " + std::string(condition) +
         " AND preview = 0 AND outcome IN (" + outcomes + "))";
}

// Reads the columns of a row in order, each an integer (a SUM over no rows, NULL, reads as 0) or a
// text that may be NULL.
class ColumnReader {
 public:
  explicit ColumnReader(const database::Row& row) : row_(row) {}
  Status next(int64_t& out) {
    if (row_.isNull(col_)) {
      ++col_;
      out = 0;
      return {};
    }
    auto v = row_.int64(col_++);
    if (!v) return std::unexpected(v.error());
    out = *v;
    return {};
  }
  Status next(std::string& out) {
    auto v = row_.text(col_++);
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
  }
  Status next(std::optional<std::string>& out) {
    if (row_.isNull(col_)) {
      ++col_;
      out.reset();
      return {};
    }
    return next(out.emplace());
  }

 private:
  const database::Row& row_;
  int col_ = 0;
};

template <class... T>
Status readColumns(const database::Row& row, T&... out) {
  ColumnReader r(row);
  Status st;
  // Stops at the first column that does not read.
  (void)((st = r.next(out)) && ...);
  return st;
}

}  // namespace

Result<OutcomeCounts> StatsRepository::recordsSince(std::string_view since) const {
  static const std::string sql =
      "SELECT " + countOf(storedOutcomes(), "started_at >= ?1") + ", " + countOf(failedOutcomes(), "started_at >= ?1");
  OutcomeCounts c;
  auto st = db_.query(sql, {since}, [&](const database::Row& row) { return readColumns(row, c.stored, c.failed); });
  if (!st) return fail("查询统计失败", st.error());
  return c;
}

// One statement: the spans are made by SQLite's own time arithmetic from since, and each is
// counted by the subqueries (two index ranges per span).
Result<std::vector<HourCounts>> StatsRepository::recordsByHour(std::string_view since, int64_t hours) const {
  static const std::string sql =
      "WITH RECURSIVE span(i, lo, hi) AS ("
      "SELECT 0, ?1, strftime('%Y-%m-%dT%H:00:00.000Z', ?1, '+1 hour') "
      "UNION ALL SELECT i + 1, hi, strftime('%Y-%m-%dT%H:00:00.000Z', hi, '+1 hour') FROM span WHERE i < ?2) "
      "SELECT substr(lo, 1, 13), " +
      countOf(storedOutcomes(), "started_at >= lo AND started_at < hi") + ", " +
      countOf(failedOutcomes(), "started_at >= lo AND started_at < hi") + " FROM span ORDER BY i";
  std::vector<HourCounts> spans;
  auto st = db_.query(sql, {since, hours}, [&](const database::Row& row) {
    HourCounts& h = spans.emplace_back();
    return readColumns(row, h.hour, h.counts.stored, h.counts.failed);
  });
  if (!st) return fail("查询统计失败", st.error());
  return spans;
}

// The newest record through the index on (token_id, id), read backwards; the counts as the
// statistics' (see countOf).
Result<TokenUse> StatsRepository::tokenUse(int64_t tokenId, std::string_view since) const {
  TokenUse use;
  auto st = db_.query(
      "SELECT started_at, outcome, error FROM pricing_attempt WHERE token_id = ? AND preview = 0 "
      "ORDER BY id DESC LIMIT 1",
      {tokenId},
      [&](const database::Row& row) { return readColumns(row, use.lastUsedAt, use.lastOutcome, use.lastError); });
  if (!st) return fail("查询统计失败", st.error());
  // The refusals through the partial index that holds only them.
  static const std::string counts =
      "SELECT " + countOf(storedOutcomes(), "token_id = ?1 AND started_at >= ?2") + ", " +
      countOf(failedOutcomes(), "token_id = ?1 AND started_at >= ?2") + ", " +
      countOf(otherFailedOutcomes(), "token_id = ?1 AND started_at >= ?2") + ", " +
      "(SELECT COUNT(*) FROM pricing_attempt WHERE token_id = ?1 AND started_at >= ?2 AND search_failure = "
      "'refused' AND preview = 0)";
  int64_t stored = 0, failed = 0;
  st = db_.query(counts, {tokenId, since}, [&](const database::Row& row) {
    return readColumns(row, stored, failed, use.failures, use.refusals);
  });
  if (!st) return fail("查询统计失败", st.error());
  use.uses = stored + failed;
  return use;
}

}  // namespace pricing::repository
