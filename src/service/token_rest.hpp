#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "service/marketplace.hpp"

namespace pricing::service {

// What one search's answer says about the token that sent it.
enum class TokenVerdict {
  refused,   // the marketplace turned the token away (status not 1, or HTTP 401, 403, 429)
  accepted,  // the marketplace searched with it (whatever it found)
  neither,   // no answer, or a server error: nothing is known of the token
};
TokenVerdict verdictOf(const SearchOutcome& seen);

// How long the k-th rest in a row lasts (k >= 1): base, 2·base, 4·base, then 8·base for good.
std::chrono::steady_clock::duration restLength(std::chrono::steady_clock::duration base, int k);

// Which tokens rest after their refusals. A token rests from its second refusal in a row; each
// further refusal when it is tried again starts a rest twice as long (restLength); one accepted
// search ends it all. A token whose value changed (the seller logged in again) starts afresh.
// Not thread-safe: its owner guards it.
class TokenRest {
 public:
  struct Rest {
    std::chrono::steady_clock::time_point until;
    std::string reason;  // the refusal that began it, as the search reported it
  };

  explicit TokenRest(std::chrono::steady_clock::duration base) : base_(base) {}

  // Notes a search's answer for the token `id` holding `value`; returns the rest it began, if any.
  std::optional<Rest> note(int64_t id, const std::string& value, TokenVerdict verdict, const std::string& reason,
                           std::chrono::steady_clock::time_point now);
  // The rest the token is in at `now`, if any.
  std::optional<Rest> restOf(int64_t id, const std::string& value, std::chrono::steady_clock::time_point now) const;
  // The last rest the token was given (ended or not), for the health page; nullopt when none.
  std::optional<Rest> lastRest(int64_t id) const;

 private:
  struct State {
    std::string value;
    int refusalsInARow = 0;
    int rests = 0;
    std::optional<Rest> rest;
  };
  std::chrono::steady_clock::duration base_;
  std::map<int64_t, State> states_;
};

}  // namespace pricing::service
