#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "model/pricing_attempt.hpp"
#include "model/records.hpp"

namespace pricing::service {

// The marketplace profile returned by a login; Token is set by the login route.
struct UserInfo {
  int64_t UserID = 0;
  std::string Nickname;
  std::string Mobile;
  std::string Token;
};

// What a search asks for. Empty terms are left out of the address; queryIndex (1-based) picks the
// listing, the last one when out of range.
struct SearchTerms {
  std::string isbn, bookName, author, publishing, quality;
  int64_t queryIndex = 0;
};

// The listings of a search answer, decoded once with it: every one in the answer's order (amounts as
// numbers), and how many there were.
struct SearchListings {
  std::vector<model::ListingSeen> first;
  int64_t count = 0;
};

// What one search saw. Everything the marketplace said is kept, so that a record of the search
// can be made from it without asking the client for more.
struct SearchOutcome {
  std::string url;  // the address the search was sent to, as printed (before the outbound normalisation)
  int status = 0;   // the answer's HTTP status; 0 when no answer came
  std::string body;  // the answer's body as it came (any status)
  Result<model::BookInfo> listing;  // the chosen listing, or the failure's text as the cycle logs it
  // Without a listing: why (one of model::search_failure), and the marketplace's words when it
  // refused with an answer of its own.
  const char* failure = nullptr;
  std::optional<model::MarketRefusal> refusal = std::nullopt;
  // Every listing of the answer, whatever its status; nullopt when no answer came or it did not
  // decode. The decision record and the outlier guard read them from here.
  std::optional<SearchListings> listings = std::nullopt;
};

// The price callback's form values; the amounts are in hundredths.
struct CallbackValues {
  std::string productID, userID;
  int64_t salePrice = 0, cost = 0;
};

// The marketplace as the pricing cycle and the login route reach it: the seam that unit tests
// replace. Implementations may be called from several threads at once (the timer and the handler
// workers).
class Marketplace {
 public:
  virtual ~Marketplace() = default;

  // One search with the session token; the answer's listing at terms.queryIndex.
  virtual SearchOutcome search(const std::string& token, const SearchTerms& terms) = 0;
  // The session token of a successful login, or the failure's text.
  virtual Result<std::string> login(const std::string& username, const std::string& password) = 0;
  // The profile for a token (Token left empty), or the failure's text.
  virtual Result<UserInfo> profile(const std::string& token) = 0;
};

// The seller's shop, which gets each price at its callback address: the delivery's seam, replaced
// by unit tests. Called from the timer, the outbox's thread and the handler workers at once.
class Shop {
 public:
  virtual ~Shop() = default;

  // Posts the values to url: the status of the shop's answer (whether it counts as delivered is
  // the delivery's call: callback_report), or the list of errors met ("[a b]").
  virtual Result<int> sendCallback(const std::string& url, const CallbackValues& values) = 0;
};

}  // namespace pricing::service
