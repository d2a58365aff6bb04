#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace pricing::model {

// What a cycle came to, as stored in pricing_attempt.outcome.
namespace outcome {
inline constexpr const char* kPriced = "priced";            // the listing's price went through the formula and was stored
inline constexpr const char* kFallback = "fallback";        // the new price was stored instead (nothing usable found)
inline constexpr const char* kFailed = "failed";            // one more failure was counted against the book
// The marketplace refused the search (see search_failure::kRefused) and no price was stored: one
// more failure was counted, and a book with a price keeps it.
inline constexpr const char* kRefused = "refused";
inline constexpr const char* kNoToken = "no_token";         // no enabled token: nothing was sent (see finalPrice)
inline constexpr const char* kStoreFailed = "store_failed";  // what the cycle decided could not be stored
// A guard rail held the new price for the seller's review (see holdReason): nothing was stored or
// posted, and the book waits for the review.
inline constexpr const char* kHeld = "held";
}  // namespace outcome

// What became of the price callback, as stored in pricing_attempt.callback.
namespace callback {
inline constexpr const char* kNotConfigured = "not_configured";  // no callback_url: nothing posted
inline constexpr const char* kSent = "sent";                      // the shop answered (callbackStatus)
inline constexpr const char* kFailed = "failed";                  // no answer (callbackError)
// With delivery from the outbox (callback_retry):
inline constexpr const char* kPending = "pending";    // queued, or tried and to be tried again (callbackError)
inline constexpr const char* kGivenUp = "given_up";   // every try failed or was refused
inline constexpr const char* kReplaced = "replaced";  // a newer price of the book was queued before this one went
// With repricing (reprice_after_hours): the price found again was the one posted last time.
inline constexpr const char* kUnchanged = "unchanged";
}  // namespace callback

// Why a search gave no listing to price from, as stored in pricing_attempt.search_failure.
namespace search_failure {
// The marketplace would not search with the token: its answer's status was not 1 (with the
// marketplace's errType and message), or it answered HTTP 401, 403 or 429. The token's doing, not
// the book's.
inline constexpr const char* kRefused = "refused";
inline constexpr const char* kNoListing = "no_listing";    // the search went through and found nothing
inline constexpr const char* kHttpError = "http_error";    // another HTTP status than 200
inline constexpr const char* kTransport = "transport";     // no answer (connection, time limit)
inline constexpr const char* kUnreadable = "unreadable";   // an answer of status 200 that does not decode
}  // namespace search_failure

// What the marketplace said when it refused a search with status 200: its own status, errType and
// message.
struct MarketRefusal {
  int64_t status = 0;
  std::string errType, message;
};

// What one decision record may hold, so that a long title or a long answer costs a record
// kilobytes, not megabytes (a search address and the errors that repeat it grow with the title):
// each text is cut at kRecordTextBytes, each text of a listing at kListingTextBytes, and listings
// whose JSON still exceeds kRecordListingsBytes are left out. A cut text ends with
// "…(原文 N 字节)", N its whole length. With 20 listings a record stays below about 64 KiB.
inline constexpr size_t kRecordTextBytes = 4096;
inline constexpr size_t kListingTextBytes = 256;
inline constexpr size_t kRecordListingsBytes = 32 * 1024;

// One listing of a search answer as the decision record keeps it.
struct ListingSeen {
  int64_t position = 0;  // 1-based, in the answer's order
  std::string title, isbn, author, press;
  double price = 0;
  std::optional<double> shippingFee;  // the last shipping entry's fee, as the pick reads it; none listed: nullopt
  // What helps the seller judge the listing beside its price, kept only when the answer has it as
  // text (the marketplace leaves them out of some answers); the price decision never reads them.
  std::string shopName;  // the listing's shopName: the competing shop
  std::string quality;   // the listing's quality: its condition (品相) as the marketplace writes it
};

// The decision record of one pricing cycle (a row of pricing_attempt). Empty optionals are NULL:
// a step the cycle never reached, or a value it never had.
struct PricingAttempt {
  int64_t id = 0;                    // given by the insert
  std::optional<int64_t> goodsId;    // the priced row; none for a preview
  bool preview = false;              // a trial run that stored and posted nothing
  std::string startedAt;             // UTC, "2024-05-01T08:30:00.123Z"
  int64_t durationMs = 0;            // the spacing wait included
  std::optional<int64_t> tokenId;    // the lorvo_token row the search went out with (never the token)
  std::optional<std::string> searchUrl;  // the address as sent
  int64_t httpStatus = 0;            // the search answer's status; 0 when no answer came
  std::string outcome;               // one of model::outcome
  std::optional<std::string> error;  // the failures met, as the log shows them
  // Why the search found no listing (one of model::search_failure); none when it found one or none
  // was sent.
  std::optional<std::string> searchFailure;
  std::optional<MarketRefusal> refusal;  // the marketplace's words when it refused
  std::string listings = "[]";       // JSON array of the answer's first listings (see ListingSeen)
  std::optional<int64_t> chosenPosition;  // the listing the pick chose
  // The formula: total = price + shippingFee - placeholderDownPrice - minShippingFee, floored at
  // minPrice (floorApplied), rounded to cents. finalPrice is the price the cycle settled on (the
  // new price on a fallback, the unusable amount on a failure).
  std::optional<double> price, shippingFee;
  double placeholderDownPrice = 0, minShippingFee = 0, minPrice = 0;
  std::optional<double> total;
  std::optional<bool> floorApplied;
  std::optional<double> finalPrice;
  // A priced book whose new search or formula gave no usable price keeps the price it had: that
  // price. Nothing was stored or posted then.
  std::optional<double> keptPrice;
  // A price held by a guard rail (outcome held): why, in the seller's words; and, once the seller
  // has looked at it, "approved" or "rejected".
  std::optional<std::string> holdReason;
  std::optional<std::string> review;
  // The price callback; all empty when the cycle stored no price.
  std::optional<std::string> callback;  // one of model::callback
  std::optional<int64_t> callbackStatus;
  std::optional<std::string> callbackError;
  std::optional<int64_t> salePrice, cost;  // hundredths, as posted
};

}  // namespace pricing::model
