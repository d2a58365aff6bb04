#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>

#include "common/error.hpp"
#include "common/thread_annotations.hpp"
#include "repository/token_repository.hpp"
#include "service/marketplace.hpp"
#include "service/search_turn.hpp"
#include "service/ticker.hpp"

namespace pricing::service {

// A search sent with the next enabled token, and that token's row id.
struct TokenSearch {
  int64_t tokenId = 0;
  SearchOutcome seen;
};

// Everything about reaching the marketplace's search: whose turn it is (SearchTurn: the cycle and
// the previews take turns, searches never overlap), the spacing of apiRateLimitSeconds between
// two searches, and the rotation over the enabled tokens. The cycle and the preview both search
// only through it.
class MarketSearch {
 public:
  // `stop` ends a spacing wait at once and keeps any later search from going out.
  MarketSearch(int64_t apiRateLimitSeconds, const repository::TokenRepository& tokens, Marketplace& marketplace,
               const Clock& clock, std::stop_token stop);
  MarketSearch(const MarketSearch&) = delete;
  MarketSearch& operator=(const MarketSearch&) = delete;

  SearchTurn::Held cycleTurn() { return turn_.forCycle(); }
  std::expected<SearchTurn::Held, SearchTurn::Refusal> previewTurn(const std::function<bool()>& abandon) {
    return turn_.forPreview(abandon);
  }
  SearchTurn::Waiting waiting() const { return turn_.waiting(); }

  // With the turn `turn` (given up once the answer is in): waits for the spacing, then searches
  // with the next token. nullopt when the service began stopping before the answer came, or when
  // `dropped` (asked while the spacing lasts) said the search was no longer wanted. Error: no
  // enabled token ("没有可用的token", with the cause when the list could not be read).
  std::optional<Result<TokenSearch>> search(SearchTurn::Held turn, const SearchTerms& terms,
                                            const std::function<bool()>& dropped = {})
      EXCLUDES(tokenMu_, spacingMu_);

  // Takes the next enabled token in turn and searches with it now, without the turn or the spacing.
  Result<TokenSearch> searchWithNextToken(const SearchTerms& terms) EXCLUDES(tokenMu_);

  // Returns once apiRateLimitSeconds have passed since the last search was let through, and lets
  // this one through. `dropped`, when given, is asked before the wait, every 50 ms during it and
  // after it; once it is true, returns false at once and the moment is not taken (the spacing
  // still counts from the last search let through).
  bool spacingWait(const std::function<bool()>& dropped = {}) EXCLUDES(spacingMu_, tokenMu_);

 private:
  int64_t apiRateLimitSeconds_;
  const repository::TokenRepository& tokens_;
  Marketplace& marketplace_;
  const Clock& clock_;
  std::stop_token stop_;

  SearchTurn turn_;
  Mutex spacingMu_;  // held across the spacing sleep
  std::optional<std::chrono::steady_clock::time_point> lastSearch_ GUARDED_BY(spacingMu_);  // nullopt: none yet
  Mutex tokenMu_;    // never held with spacingMu_
  int64_t nextToken_ GUARDED_BY(tokenMu_) = 0;
};

}  // namespace pricing::service
