#include "service/market_search.hpp"

#include <algorithm>

namespace pricing::service {

namespace {

// How often a search that may be dropped asks whether it still is wanted while it waits.
constexpr auto kDropPoll = std::chrono::milliseconds(50);

}  // namespace

MarketSearch::MarketSearch(int64_t apiRateLimitSeconds, const repository::TokenRepository& tokens,
                           Marketplace& marketplace, const Clock& clock, std::stop_token stop)
    : apiRateLimitSeconds_(apiRateLimitSeconds),
      tokens_(tokens),
      marketplace_(marketplace),
      clock_(clock),
      stop_(std::move(stop)) {}

Result<TokenSearch> MarketSearch::searchWithNextToken(const SearchTerms& terms) {
  auto tokens = tokens_.GetEnabledTokens();
  // The log says there is no token either way; the record keeps why the list could not be read (a
  // locked or failing database is no empty pool), after that text.
  if (!tokens) return pricing::fail("没有可用的token", tokens.error());
  if (!*tokens || (*tokens)->empty()) return pricing::fail("没有可用的token");
  const auto& list = **tokens;
  int64_t i = 0;
  {
    MutexLock lock(tokenMu_);
    i = nextToken_ % static_cast<int64_t>(list.size());
    nextToken_ = i + 1;
  }
  const model::LorvoToken& token = list[static_cast<size_t>(i)];
  return TokenSearch{token.ID, marketplace_.search(token.Token, terms)};
}

bool MarketSearch::spacingWait(const std::function<bool()>& dropped) {
  auto isDropped = [&] { return dropped && dropped(); };
  if (apiRateLimitSeconds_ <= 0) return !isDropped();
  MutexLock lock(spacingMu_);
  if (lastSearch_) {
    const auto until = *lastSearch_ + std::chrono::seconds(apiRateLimitSeconds_);
    for (auto now = clock_.now(); now < until && !stop_.stop_requested(); now = clock_.now()) {
      if (isDropped()) return false;
      clock_.sleepFor(dropped ? std::min<std::chrono::steady_clock::duration>(until - now, kDropPoll) : until - now,
                      stop_);
    }
  }
  if (isDropped()) return false;
  lastSearch_ = clock_.now();
  return true;
}

std::optional<Result<TokenSearch>> MarketSearch::search(SearchTurn::Held turn, const SearchTerms& terms,
                                                        const std::function<bool()>& dropped) {
  // Nobody wants the answer any more (a preview's client left): the turn goes to the next party
  // at once, and the spacing still counts from the last search that went out.
  if (!spacingWait(dropped)) return std::nullopt;
  // Shutting down: nothing goes out any more.
  if (stop_.stop_requested()) return std::nullopt;
  Result<TokenSearch> sent = searchWithNextToken(terms);
  turn.release();
  // The search was cut short by the shutdown: that is no failure of the book's.
  if (stop_.stop_requested()) return std::nullopt;
  return sent;
}

}  // namespace pricing::service
