#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_message.hpp"
#include "repository/goods_repository.hpp"
#include "repository/stats_repository.hpp"
#include "repository/token_repository.hpp"

namespace pricing::handler {

// A token's last rest, as the health page shows it.
struct TokenRestShown {
  std::chrono::system_clock::time_point until;
  std::string reason;
};

// What the statistics read beside the database: the timer's state and the time. Tests fix them.
struct StatsSources {
  // When the timer ticks next; nullopt while no timer runs. Left empty, the answer says null.
  std::function<std::optional<std::chrono::system_clock::time_point>()> nextTick = nullptr;
  // When priced books are priced again and how long failing books rest; nullopt (or left empty)
  // while books are never priced again.
  std::function<std::optional<repository::RepriceRules>()> repriceRules = nullptr;
  int64_t timerSeconds = 0;      // timer_interval
  int64_t rateLimitSeconds = 0;  // api_rate_limit
  int64_t searchConcurrency = 1;  // search_concurrency: books priced at once, one token each
  // Set with token_rest_minutes: a token's last rest (the health page's restingUntil, restReason),
  // and when every enabled token rests, when the first is back (the stats' allTokensRestingUntil).
  std::function<std::optional<TokenRestShown>(int64_t tokenId)> tokenRest = nullptr;
  std::function<std::optional<std::chrono::system_clock::time_point>()> allTokensResting = nullptr;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  // Set with the guard rails: how many prices wait for the seller's review (counts.held).
  std::function<Result<int64_t>()> heldCount = nullptr;
  // How many books the seller paused (counts.paused, written only when some are, so that a stock
  // nobody ever paused answers as before).
  std::function<Result<int64_t>()> pausedCount = nullptr;
};

// The statistics of the stock and of the pricing cycles, and the health of each token: reads for
// the console, beyond the nine routes. Holds no state of its own.
class StatsHandler {
 public:
  StatsHandler(const repository::GoodsRepository& goods, const repository::StatsRepository& stats,
               const repository::TokenRepository& tokens, StatsSources sources)
      : goods_(goods), stats_(stats), tokens_(tokens), sources_(std::move(sources)) {}

  // GET /api/stats: data {"counts":{waiting, priced, failing, total, dueForRepricing}, "last1h" and "last24h":
  // {stored, failed}, "hourly": 24 × {hour, stored, failed} oldest first (the last is the hour in
  // progress), "nextTick": UTC text or null, "timerSeconds", "rateLimitSeconds", "etaSeconds",
  // "enabledTokens"}. Previews are in no figure. Code 500 when the database fails.
  void stats(const net::Request& req, net::Response& res) const;
  // GET /api/token/health: data {"tokens":[{id, username, enabled, token (masked), lastUsedAt,
  // uses24h, failures24h, lastOutcome, lastError}]} in id order; what a token's records do not
  // tell is null. Code 500 when the database fails.
  void tokenHealth(const net::Request& req, net::Response& res) const;

 private:
  const repository::GoodsRepository& goods_;
  const repository::StatsRepository& stats_;
  const repository::TokenRepository& tokens_;
  StatsSources sources_;
};

// A token as an answer may show it: its first 4 characters (code points; a byte that starts none
// counts as one) and "…"; a token of 4 or fewer shows "…" alone, so no answer ever holds one whole.
std::string maskToken(std::string_view token);

// The seconds until every waiting book (and every one due to be priced again) has had its turn: one book per tick, and a tick takes at
// least the spacing between two searches. Never negative.
// With `atOnce` books priced per tick (search_concurrency, bounded by the enabled tokens), the
// books go that many a tick.
int64_t etaSeconds(int64_t waiting, int64_t timerSeconds, int64_t rateLimitSeconds, int64_t atOnce = 1);

}  // namespace pricing::handler
