// decodeSearchAnswer, and the listings a decision record keeps, on any marketplace answer.
//
// Input: byte 0 picks the listing index asked for; the answer body follows.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "service/attempt_record.hpp"
#include "service/marketplace_client.hpp"

namespace {

// "%.2f" output of a finite double: optional minus, digits, a point, two digits; and it reads
// back as a finite number.
bool isPriceText(const std::string& s) {
  size_t i = s.starts_with('-') ? 1 : 0;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (digits == 0 || s.size() != i + 3 || s[i] != '.' || s[i + 1] < '0' || s[i + 1] > '9' || s[i + 2] < '0' ||
      s[i + 2] > '9')
    return false;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size() && errno == 0 && std::isfinite(v);
}

bool sameBook(const pricing::model::BookInfo& a, const pricing::model::BookInfo& b) {
  return a.BookName == b.BookName && a.ISBN == b.ISBN && a.Author == b.Author && a.Publisher == b.Publisher &&
         a.PubDate == b.PubDate && a.Price == b.Price && a.ShippingFee == b.ShippingFee;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pricing::fuzz::Input in(data, size);
  const uint8_t pick = in.byte();
  constexpr std::array<int64_t, 4> kFar{std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                                        -1, 0};
  const int64_t queryIndex = pick >= 0xFC ? kFar[pick - 0xFC] : static_cast<int64_t>(pick % 16);
  const std::string_view body = in.rest();

  const auto book = pricing::service::decodeSearchAnswer(body, queryIndex);
  // Whether an answer is usable does not depend on which listing is asked for.
  const auto firstListing = pricing::service::decodeSearchAnswer(body, 1);
  FUZZ_CHECK(book.has_value() == firstListing.has_value());

  // The record's listings come from the same decoding: an answer they cannot read the pick cannot
  // read either, with the same text; their JSON always reads back as an array of them.
  const auto listings = pricing::service::decodeSearchListings(body, pricing::service::kRecordedListings);
  if (!listings) {
    FUZZ_CHECK(!book && book.error().message() == listings.error().message());
  } else {
    FUZZ_CHECK(listings->first.size() == std::min<size_t>(static_cast<size_t>(listings->count),
                                                          pricing::service::kRecordedListings));
    const auto json = nlohmann::json::parse(pricing::service::listingsJson(listings->first), nullptr, false);
    FUZZ_CHECK(json.is_array() && json.size() == listings->first.size());
  }
  if (book) {
    // The recorded position is the listing the pick chose.
    FUZZ_CHECK(listings.has_value());
    const int64_t position = pricing::service::pickedPosition(queryIndex, listings->count);
    FUZZ_CHECK(position >= 1 && position <= listings->count);
    if (position <= static_cast<int64_t>(listings->first.size())) {
      const auto& seen = listings->first[static_cast<size_t>(position - 1)];
      FUZZ_CHECK(seen.title == book->BookName && seen.isbn == book->ISBN && seen.author == book->Author &&
                 seen.press == book->Publisher);
    }
  }
  if (!book) {
    FUZZ_CHECK(book.error().message() == firstListing.error().message());
    FUZZ_CHECK(!book.error().message().empty());
    return 0;
  }
  FUZZ_CHECK(isPriceText(book->Price));
  FUZZ_CHECK(book->ShippingFee.empty() || isPriceText(book->ShippingFee));

  // Any index outside 1..n picks the last listing.
  const auto lastListing = pricing::service::decodeSearchAnswer(body, std::numeric_limits<int64_t>::max());
  FUZZ_CHECK(lastListing.has_value());
  if (queryIndex < 1) FUZZ_CHECK(sameBook(*book, *lastListing));
  return 0;
}
