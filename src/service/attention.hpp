#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "repository/attention_repository.hpp"

namespace pricing::service {

// What needs the seller now, each with the one action that fixes it. Computed afresh at every
// read from the state of the stock, the tokens and the records: an item goes away by itself once
// its cause is gone.
struct AttentionItem {
  std::string kind;      // token_refused, no_token, pricing_stopped, shop_failing, not_found, held, large_move,
                         // disk_low, database_write, alert_failing
  std::string severity;  // error (pricing or the shop is affected now) or warning
  std::string message;   // one sentence in the seller's words (Chinese, as the log)
  // The figures the sentence is made of, by name: whole numbers, amounts or texts.
  struct Figure {
    std::string name;
    std::optional<double> number;
    std::string text;
  };
  std::vector<Figure> figures;
  std::optional<std::string> since;  // when the cause began, as the records write times
  std::string action;                // where in the console it is fixed ("#/tokens")
};

// An alert webhook whose last message could not be delivered after every try.
struct FailingWebhook {
  std::string webhook;  // masked: the address holds the robot's key
  std::string kind;     // wecom, dingtalk, feishu, json
  std::string detail;   // the robot's refusal, the status or the transport error
  std::string since;    // as the records write times
};

// The facts the rules weigh; each part comes from one read (see AttentionRepository).
struct AttentionFacts {
  std::vector<repository::TokenRefusals> enabledTokens;
  repository::ShopAnswers shop;
  int64_t booksNotFound = 0;  // waiting books that failed kNotFoundFailures times or more
  std::optional<int64_t> held;  // with the guard rails: prices awaiting review
  std::vector<repository::PriceMove> largeMoves;
  std::optional<std::string> storeFailedAt;  // the newest record that could not store its price, of the last hour
  std::optional<uint64_t> diskFreeBytes, diskTotalBytes;  // of the database's folder
  std::vector<FailingWebhook> failingWebhooks;  // with alerts set
};

// The rules' limits.
inline constexpr int64_t kNotFoundFailures = 3;   // a book not found this often is shown
inline constexpr int64_t kShopFailuresInARow = 3;  // so many failed callbacks in a row: the shop is not getting prices
inline constexpr double kLargeMovePercent = 50;
inline constexpr int64_t kLargeMovesShown = 5;
inline constexpr uint64_t kDiskLowBytes = 256ull << 20;  // or under 2 % of the disk

// The items, most urgent first: what stops pricing, then what keeps prices from the shop, then
// what waits for the seller.
std::vector<AttentionItem> attentionItems(const AttentionFacts& facts);

}  // namespace pricing::service
