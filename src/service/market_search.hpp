#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/thread_annotations.hpp"
#include "repository/token_repository.hpp"
#include "service/marketplace.hpp"
#include "service/search_turn.hpp"
#include "service/ticker.hpp"
#include "service/token_rest.hpp"

namespace pricing::service {

// A search sent with the next enabled token, and that token's row id.
struct TokenSearch {
  int64_t tokenId = 0;
  SearchOutcome seen;
  // Set when every enabled token rests (token_rest_minutes): nothing was sent, and this is when the
  // first of them may search again. Nobody's failure.
  std::optional<std::chrono::steady_clock::time_point> restingUntil = std::nullopt;
};

// How the searches share the tokens beyond the one-at-a-time rotation; all off by default.
struct SearchBudget {
  // > 0: a token refused twice in a row rests this long, then twice as long... (TokenRest).
  std::chrono::steady_clock::duration tokenRest{0};
  // >= 2: up to this many searches at once, each with a token no other search holds, each token
  // api_rate_limit from its own last search. Below 2: one search at a time, api_rate_limit apart.
  int64_t concurrency = 0;
};

// Everything about reaching the marketplace's search: whose turn it is (SearchTurn: the cycle and
// the previews take turns, searches never overlap), the spacing of apiRateLimitSeconds between
// two searches, and the rotation over the enabled tokens. The cycle and the preview both search
// only through it.
class MarketSearch {
 public:
  // `stop` ends a spacing wait at once and keeps any later search from going out.
  MarketSearch(int64_t apiRateLimitSeconds, const repository::TokenRepository& tokens, Marketplace& marketplace,
               const Clock& clock, std::stop_token stop, SearchBudget budget = {});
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

  // Takes the next enabled token in turn (passing by the resting ones) and searches with it now,
  // without the turn or the spacing.
  Result<TokenSearch> searchWithNextToken(const SearchTerms& terms) EXCLUDES(tokenMu_);

  // Whether refused tokens rest (token_rest_minutes), and the last rest of a token, ended or not.
  bool restsTokens() const { return restsTokens_; }
  std::optional<TokenRest::Rest> lastRest(int64_t tokenId) const EXCLUDES(tokenMu_);
  // When every enabled token rests now: when the first is back (and the state's start is logged
  // once). nullopt when one may search, when no token rests, or when the list cannot be read.
  std::optional<std::chrono::steady_clock::time_point> allTokensResting() EXCLUDES(tokenMu_);
  // How many searches may be in flight at once.
  int64_t concurrency() const { return concurrency_; }

  // Returns once apiRateLimitSeconds have passed since the last search was let through, and lets
  // this one through. `dropped`, when given, is asked before the wait, every 50 ms during it and
  // after it; once it is true, returns false at once and the moment is not taken (the spacing
  // still counts from the last search let through).
  bool spacingWait(const std::function<bool()>& dropped = {}) EXCLUDES(spacingMu_, tokenMu_);

 private:
  // A token held by one search of several at once (concurrency >= 2).
  struct Lease {
    model::LorvoToken token;
  };
  // Of the enabled tokens, the index of the next one in turn that does not rest, or when the first
  // resting one is back. `skip` passes by tokens held by searches in flight.
  struct Choice {
    std::optional<size_t> index;
    std::optional<std::chrono::steady_clock::time_point> restingUntil;
  };
  Choice chooseToken(const std::vector<model::LorvoToken>& list, std::chrono::steady_clock::time_point now)
      REQUIRES(tokenMu_);
  // Notes that a token may search (ending a state of all resting), or that none may.
  void noteAvailable(const model::LorvoToken& token) REQUIRES(tokenMu_);
  void noteAllResting(std::chrono::steady_clock::time_point until) REQUIRES(tokenMu_);
  // Notes what the marketplace said of the token.
  void noteAnswer(const model::LorvoToken& token, const SearchOutcome& seen) REQUIRES(tokenMu_);
  // With several searches at once: a token no search holds, once api_rate_limit has passed since
  // its own last search; nullopt when stopping or dropped. restingUntil set when all rest.
  std::optional<Result<std::variant<Lease, std::chrono::steady_clock::time_point>>> lease(
      const std::function<bool()>& dropped) EXCLUDES(tokenMu_);
  void giveBack(const Lease& lease, const SearchOutcome& seen) EXCLUDES(tokenMu_);
  std::optional<Result<TokenSearch>> searchAtOnce(SearchTurn::Held turn, const SearchTerms& terms,
                                                  const std::function<bool()>& dropped) EXCLUDES(tokenMu_);

  int64_t apiRateLimitSeconds_;
  const repository::TokenRepository& tokens_;
  Marketplace& marketplace_;
  const Clock& clock_;
  std::stop_token stop_;

  SearchTurn turn_;  // with several searches at once, as many turns as searches
  Mutex spacingMu_;  // held across the spacing sleep
  std::optional<std::chrono::steady_clock::time_point> lastSearch_ GUARDED_BY(spacingMu_);  // nullopt: none yet
  mutable Mutex tokenMu_;  // never held with spacingMu_
  int64_t nextToken_ GUARDED_BY(tokenMu_) = 0;
  std::optional<TokenRest> rest_ GUARDED_BY(tokenMu_);
  bool allResting_ GUARDED_BY(tokenMu_) = false;  // the state was logged as begun and not yet as ended
  const bool restsTokens_;
  const int64_t concurrency_;
  // With several searches at once: the tokens held by searches in flight, and when each token's
  // last search went out.
  std::set<int64_t> inFlight_ GUARDED_BY(tokenMu_);
  std::map<int64_t, std::chrono::steady_clock::time_point> lastSearchOf_ GUARDED_BY(tokenMu_);
  CondVar tokenFreed_;  // a search in flight gave its token back
};

}  // namespace pricing::service
