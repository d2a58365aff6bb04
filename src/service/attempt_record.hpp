#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/pricing_attempt.hpp"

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

}  // namespace pricing::service
