#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "database/db.hpp"

namespace pricing::repository {

// How many of the newest records the attention list looks through for the shop's answers and for
// large moves: a bounded read (a range of the primary key), whatever the history holds.
inline constexpr int64_t kAttentionRecentRecords = 1000;

// What the records say of one enabled token: how many of its newest searches in a row the
// marketplace refused, since when, and in its words.
struct TokenRefusals {
  int64_t id = 0;
  std::string username;
  int64_t refusedInARow = 0;
  std::optional<std::string> since, message;
};

// The newest callbacks the shop was sent: how many in a row failed (or were given up), since when,
// and the newest one's status and error; and how many of the recent records were given up.
struct ShopAnswers {
  int64_t failedInARow = 0;
  std::optional<std::string> since, lastError;
  std::optional<int64_t> lastStatus;
  int64_t givenUp = 0;
};

// A book whose newest price moved far from the one before it.
struct PriceMove {
  int64_t goodsId = 0;
  std::string bookName;
  double from = 0, to = 0;
  std::string at;  // when the record that moved it started
};

// The facts behind the attention list, each from an indexed or bounded read.
// Error: "查询待处理事项失败: %w".
class AttentionRepository {
 public:
  explicit AttentionRepository(database::Database& db) : db_(db) {}

  // The enabled tokens, in id order, with their trailing refusals (among their 20 newest records).
  Result<std::vector<TokenRefusals>> enabledTokens() const;
  // The shop's answers to the newest callbacks sent (at most `inARow` looked at in a row).
  Result<ShopAnswers> shopAnswers(int64_t inARow) const;
  // How many waiting books failed `failures` times or more.
  Result<int64_t> booksFailing(int64_t failures) const;
  // The books whose newest record started at or after `since` stored a price more than `percent`
  // away from the price stored before it (largest moves first, at most `limit`).
  Result<std::vector<PriceMove>> largeMoves(const std::string& since, double percent, int64_t limit) const;
  // The books whose newest callback among the recent records failed or was given up, oldest first,
  // at most `limit`: the shop does not have their price.
  Result<std::vector<int64_t>> undelivered(int64_t limit) const;
  // When the newest record that could not store its price started, if it started at or after since.
  Result<std::optional<std::string>> storeFailedSince(const std::string& since) const;

 private:
  database::Database& db_;
};

}  // namespace pricing::repository
