#include "service/token_rest.hpp"

#include <algorithm>
#include <string_view>

namespace pricing::service {

TokenVerdict verdictOf(const SearchOutcome& seen) {
  if (seen.failure && std::string_view(seen.failure) == model::search_failure::kRefused) return TokenVerdict::refused;
  // A time limit, a dropped connection or the marketplace's own trouble say nothing of the token.
  if (seen.status != 200) return TokenVerdict::neither;
  return TokenVerdict::accepted;
}

std::chrono::steady_clock::duration restLength(std::chrono::steady_clock::duration base, int k) {
  constexpr int kMaxDoublings = 3;  // 8 times the base at most
  return base * (int64_t{1} << std::clamp(k - 1, 0, kMaxDoublings));
}

std::optional<TokenRest::Rest> TokenRest::note(int64_t id, const std::string& value, TokenVerdict verdict,
                                               const std::string& reason, std::chrono::steady_clock::time_point now) {
  if (verdict == TokenVerdict::neither) return std::nullopt;
  State& s = states_[id];
  // Another value (logged in again), or an accepted search: the token starts afresh.
  if (s.value != value || verdict == TokenVerdict::accepted) {
    s = State{};
    s.value = value;
  }
  if (verdict == TokenVerdict::accepted) return std::nullopt;
  ++s.refusalsInARow;
  if (s.refusalsInARow < 2) return std::nullopt;
  ++s.rests;
  s.rest = Rest{.until = now + restLength(base_, s.rests), .reason = reason};
  return s.rest;
}

std::optional<TokenRest::Rest> TokenRest::restOf(int64_t id, const std::string& value,
                                                 std::chrono::steady_clock::time_point now) const {
  auto it = states_.find(id);
  if (it == states_.end() || it->second.value != value || !it->second.rest || it->second.rest->until <= now)
    return std::nullopt;
  return it->second.rest;
}

std::optional<TokenRest::Rest> TokenRest::lastRest(int64_t id) const {
  auto it = states_.find(id);
  if (it == states_.end()) return std::nullopt;
  return it->second.rest;
}

}  // namespace pricing::service
