#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <functional>
#include <vector>

#include "common/error.hpp"
#include "config/config.hpp"
#include "model/pricing_attempt.hpp"
#include "repository/attempt_repository.hpp"
#include "service/ticker.hpp"

namespace pricing::service {

// How many listings of an answer a decision record keeps, and how many records of one book.
inline constexpr size_t kRecordedListings = 20;
inline constexpr int64_t kRecordsPerGoods = 200;
// At most this many records are removed by one statement: a backlog is worked off over several
// cycles rather than holding the database in one long statement.
inline constexpr int64_t kPruneBatch = 100;

// A time as the records store it: UTC with milliseconds, "2024-05-01T08:30:00.123Z". Such texts
// sort as the times do.
std::string utcMillisText(std::chrono::system_clock::time_point t);

// The time as SQLite's CURRENT_TIMESTAMP writes it (the goods table's updated_at): UTC to the
// second, "2024-05-01 08:30:00".
std::string sqliteTimestampText(std::chrono::system_clock::time_point t);

// The start time before which records are removed, days before now; nullopt when nothing is
// removed by age (days is 0, or reaches back before 1970).
std::optional<std::string> historyCutoff(std::chrono::system_clock::time_point now, int64_t days);

// The listings as the record's JSON array: position, title, isbn, author, press, price,
// shippingFee (null when none listed); an amount without a JSON form (infinite) is null too.
std::string listingsJson(const std::vector<model::ListingSeen>& listings);

// The amounts of one listing as a record keeps them (listingsJson's price and shippingFee).
struct RecordedListing {
  double price = 0;  // a null price (an amount without a JSON form) reads as infinite
  std::optional<double> shippingFee;  // null or absent: none listed
};

// The amounts of a record's listings, in the record's order (position 1 first), read straight
// from the JSON text: the titles and the other texts are stepped over, not decoded, since a
// what-if reads tens of thousands of records at once. Error: "读取记录的在售失败: <what and where>".
Result<std::vector<RecordedListing>> readListingAmounts(std::string_view json);

// Where the engine keeps the decision record of each cycle, and for how long. Records are written
// after the cycle's work and never change what it does, logs or stores.
struct AttemptHistory {
  const repository::AttemptRepository* repository = nullptr;  // nullptr: no records are written
  int64_t days = config::kDefaultHistoryDays;  // older records are removed; 0: kept whatever their age
  // The clock the records' start times are read from; tests fix it.
  std::function<std::chrono::system_clock::time_point()> wallNow = [] { return std::chrono::system_clock::now(); };
};

// Writes the decision records of the cycle and the previews, one save each, and keeps the table
// within its bounds.
class RecordKeeper {
 public:
  RecordKeeper(AttemptHistory history, const Clock& clock) : history_(std::move(history)), clock_(clock) {}

  // Whether records are written at all.
  bool keeps() const { return history_.repository != nullptr; }
  const repository::AttemptRepository* repository() const { return history_.repository; }
  std::chrono::system_clock::time_point wallNow() const { return history_.wallNow(); }

  // Writes a finished record (its duration counted from `began`), then removes the book's records
  // beyond the cap and the records older than the history, a batch at a time; a failure of either
  // is logged after `who` ("定时任务[7]", "预览") and the caller goes on. The record's id (also set in
  // it), or nullopt when it was not written.
  std::optional<int64_t> save(const std::string& who, model::PricingAttempt& record,
                              std::chrono::steady_clock::time_point began) const;

 private:
  AttemptHistory history_;
  const Clock& clock_;
};

}  // namespace pricing::service
