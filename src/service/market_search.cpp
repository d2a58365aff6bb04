#include "service/market_search.hpp"

#include <algorithm>
#include <ctime>

#include "common/text.hpp"
#include "net/logger.hpp"

namespace pricing::service {

namespace {

// How often a search that may be dropped asks whether it still is wanted while it waits; also how
// often a search waiting for a token of its own reads the enabled tokens again.
constexpr auto kDropPoll = std::chrono::milliseconds(50);

// A moment of the steady clock as the local time of day the log shows ("HH:MM:SS").
std::string localTimeOfDay(const Clock& clock, std::chrono::steady_clock::time_point t) {
  const auto wall = std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(t - clock.now());
  const std::time_t secs = std::chrono::system_clock::to_time_t(wall);
  const std::tm tm = net::localCalendarTime(secs);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &tm);
  return text;
}

}  // namespace

MarketSearch::MarketSearch(int64_t apiRateLimitSeconds, const repository::TokenRepository& tokens,
                           Marketplace& marketplace, const Clock& clock, std::stop_token stop, SearchBudget budget)
    : apiRateLimitSeconds_(apiRateLimitSeconds),
      tokens_(tokens),
      marketplace_(marketplace),
      clock_(clock),
      stop_(std::move(stop)),
      turn_(static_cast<int>(std::clamp<int64_t>(budget.concurrency, 1, 16))),
      restsTokens_(budget.tokenRest > std::chrono::steady_clock::duration::zero()),
      concurrency_(std::clamp<int64_t>(budget.concurrency, 1, 16)) {
  MutexLock lock(tokenMu_);
  if (restsTokens_) rest_.emplace(budget.tokenRest);
}

MarketSearch::Choice MarketSearch::chooseToken(const std::vector<model::LorvoToken>& list,
                                               std::chrono::steady_clock::time_point now) {
  Choice c;
  const auto n = static_cast<int64_t>(list.size());
  const int64_t first = nextToken_ % n;
  for (int64_t j = 0; j < n; ++j) {
    const auto i = static_cast<size_t>((first + j) % n);
    const model::LorvoToken& t = list[i];
    if (rest_) {
      if (auto r = rest_->restOf(t.ID, t.Token, now)) {
        if (!c.restingUntil || r->until < *c.restingUntil) c.restingUntil = r->until;
        continue;
      }
    }
    c.index = i;
    c.restingUntil.reset();
    return c;
  }
  return c;
}

void MarketSearch::noteAvailable(const model::LorvoToken& token) {
  if (!allResting_) return;
  allResting_ = false;
  net::logLine("token恢复可用: " + net::logSafe(token.Username));
}

void MarketSearch::noteAllResting(std::chrono::steady_clock::time_point until) {
  if (allResting_) return;
  allResting_ = true;
  net::logLine("所有token休息中, 最早 " + localTimeOfDay(clock_, until) + " 恢复");
}

void MarketSearch::noteAnswer(const model::LorvoToken& token, const SearchOutcome& seen) {
  if (!rest_) return;
  const std::string reason = seen.listing ? std::string() : seen.listing.error().message();
  if (auto began = rest_->note(token.ID, token.Token, verdictOf(seen), reason, clock_.now())) {
    net::logLine("token休息: " + net::logSafe(token.Username) + ", 至 " + localTimeOfDay(clock_, began->until) +
                 ": " + net::logSafe(reason));
  }
}

std::optional<TokenRest::Rest> MarketSearch::lastRest(int64_t tokenId) const {
  MutexLock lock(tokenMu_);
  if (!rest_) return std::nullopt;
  return rest_->lastRest(tokenId);
}

std::optional<std::chrono::steady_clock::time_point> MarketSearch::allTokensResting() {
  if (!restsTokens_) return std::nullopt;
  auto tokens = tokens_.GetEnabledTokens();
  if (!tokens || !*tokens || (*tokens)->empty()) return std::nullopt;
  MutexLock lock(tokenMu_);
  Choice c = chooseToken(**tokens, clock_.now());
  if (c.index) {
    noteAvailable((**tokens)[*c.index]);
    return std::nullopt;
  }
  noteAllResting(*c.restingUntil);
  return c.restingUntil;
}

Result<TokenSearch> MarketSearch::searchWithNextToken(const SearchTerms& terms) {
  auto tokens = tokens_.GetEnabledTokens();
  // The log says there is no token either way; the record keeps why the list could not be read (a
  // locked or failing database is no empty pool), after that text.
  if (!tokens) return pricing::fail("没有可用的token", tokens.error());
  if (!*tokens || (*tokens)->empty()) return pricing::fail("没有可用的token");
  const auto& list = **tokens;
  size_t i = 0;
  {
    MutexLock lock(tokenMu_);
    Choice c = chooseToken(list, clock_.now());
    if (!c.index) {
      noteAllResting(*c.restingUntil);
      return TokenSearch{.tokenId = 0, .seen = {}, .restingUntil = c.restingUntil};
    }
    i = *c.index;
    nextToken_ = static_cast<int64_t>(i) + 1;
    noteAvailable(list[i]);
  }
  const model::LorvoToken& token = list[i];
  TokenSearch sent{token.ID, marketplace_.search(token.Token, terms)};
  if (restsTokens_) {
    MutexLock lock(tokenMu_);
    noteAnswer(token, sent.seen);
  }
  return sent;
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

std::optional<Result<std::variant<MarketSearch::Lease, std::chrono::steady_clock::time_point>>> MarketSearch::lease(
    const std::function<bool()>& dropped) {
  using Leased = std::variant<Lease, std::chrono::steady_clock::time_point>;
  auto gone = [&] { return stop_.stop_requested() || (dropped && dropped()); };
  const auto spacing = std::chrono::seconds(std::max<int64_t>(apiRateLimitSeconds_, 0));
  while (!gone()) {
    auto tokens = tokens_.GetEnabledTokens();
    if (!tokens) return Result<Leased>(pricing::fail("没有可用的token", tokens.error()));
    if (!*tokens || (*tokens)->empty()) return Result<Leased>(pricing::fail("没有可用的token"));
    const auto& list = **tokens;
    std::optional<Lease> taken;
    std::chrono::steady_clock::time_point ready{};
    {
      MutexLock lock(tokenMu_);
      const auto now = clock_.now();
      // Of the tokens that may search, the one whose spacing ends first, in rotation order when
      // several are ready; the ones held by a search in flight wait for it to end.
      std::optional<std::chrono::steady_clock::time_point> restingUntil;
      bool anyAwake = false;
      std::optional<size_t> best;
      const auto n = static_cast<int64_t>(list.size());
      for (int64_t j = 0; j < n; ++j) {
        const auto i = static_cast<size_t>((nextToken_ + j) % n);
        const model::LorvoToken& t = list[i];
        if (rest_) {
          if (auto r = rest_->restOf(t.ID, t.Token, now)) {
            if (!restingUntil || r->until < *restingUntil) restingUntil = r->until;
            continue;
          }
        }
        anyAwake = true;
        if (inFlight_.contains(t.ID)) continue;
        auto last = lastSearchOf_.find(t.ID);
        const auto at = last == lastSearchOf_.end() ? now : std::max(now, last->second + spacing);
        if (!best || at < ready) {
          best = i;
          ready = at;
        }
      }
      if (!anyAwake) {
        noteAllResting(*restingUntil);
        return Result<Leased>(*restingUntil);
      }
      if (best) {
        noteAvailable(list[*best]);
        nextToken_ = static_cast<int64_t>(*best) + 1;
        inFlight_.insert(list[*best].ID);
        taken = Lease{list[*best]};
      } else {
        // Every token that may search is searching: wait for one to come back (or the list to change).
        tokenFreed_.waitUntil(lock, std::chrono::steady_clock::now() + kDropPoll);
        continue;
      }
    }
    // The token is ours alone now: wait out its own spacing, outside the lock.
    for (auto now = clock_.now(); now < ready && !gone(); now = clock_.now())
      clock_.sleepFor(std::min<std::chrono::steady_clock::duration>(ready - now, kDropPoll), stop_);
    const bool unwanted = gone();  // asked with no lock held: the caller's check may take its own
    MutexLock lock(tokenMu_);
    if (unwanted) {
      inFlight_.erase(taken->token.ID);
      tokenFreed_.notifyAll();
      return std::nullopt;
    }
    lastSearchOf_[taken->token.ID] = clock_.now();
    return Result<Leased>(std::move(*taken));
  }
  return std::nullopt;
}

void MarketSearch::giveBack(const Lease& lease, const SearchOutcome& seen) {
  MutexLock lock(tokenMu_);
  noteAnswer(lease.token, seen);
  // The spacing counts from the answer: however long the way there took, the marketplace never
  // sees two searches of one token closer than api_rate_limit.
  lastSearchOf_[lease.token.ID] = clock_.now();
  inFlight_.erase(lease.token.ID);
  tokenFreed_.notifyAll();
}

std::optional<Result<TokenSearch>> MarketSearch::searchAtOnce(SearchTurn::Held turn, const SearchTerms& terms,
                                                              const std::function<bool()>& dropped) {
  auto leased = lease(dropped);
  if (!leased) return std::nullopt;
  if (!*leased) return Result<TokenSearch>(std::unexpected(leased->error()));
  if (auto* until = std::get_if<std::chrono::steady_clock::time_point>(&**leased))
    return Result<TokenSearch>(TokenSearch{.tokenId = 0, .seen = {}, .restingUntil = *until});
  const Lease& held = std::get<Lease>(**leased);
  TokenSearch sent{held.token.ID, marketplace_.search(held.token.Token, terms)};
  giveBack(held, sent.seen);
  turn.release();
  if (stop_.stop_requested()) return std::nullopt;
  return Result<TokenSearch>(std::move(sent));
}

std::optional<Result<TokenSearch>> MarketSearch::search(SearchTurn::Held turn, const SearchTerms& terms,
                                                        const std::function<bool()>& dropped) {
  if (concurrency_ >= 2) return searchAtOnce(std::move(turn), terms, dropped);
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
