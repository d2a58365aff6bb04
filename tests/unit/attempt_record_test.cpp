/*
 * Checks the texts an attempt's record is made of: UTC times, the cutoff for old records, and the
 * listings kept as JSON. Listings are written by listingsJson and their amounts read back by
 * readListingAmounts, which must return the same numbers and refuse text that is not such a list.
 */
#include "service/attempt_record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pricing::service {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(AttemptTimes, UtcWithMillisecondsAndTheHistoryCutoff) {
  const auto leapEvening = sys_days{year{2024} / 2 / 29} + 23h + 59min + 59s + 999ms;
  const std::pair<system_clock::time_point, const char*> texts[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
      {leapEvening, "2024-02-29T23:59:59.999Z"},
      {leapEvening + 1ms, "2024-03-01T00:00:00.000Z"},
      {sys_days{year{2024} / 6 / 1} + 12h + 250ms + 999us, "2024-06-01T12:00:00.250Z"},  // cut, not rounded
  };
  for (const auto& [t, want] : texts) EXPECT_EQ(utcMillisText(t), want);

  const auto now = sys_days{year{2024} / 6 / 1} + 12h + 250ms;
  // The cutoff is now less the given days: 90 days before 1 June is 61 to 1 April and 29 more to 3
  // March. 1 June 2024 is day 19875 since 1970, so that count still lands on the first day and one
  // more has no cutoff. INT64_MAX would overflow if simply turned into milliseconds.
  const std::pair<int64_t, std::optional<std::string>> cutoffs[] = {
      {90, "2024-03-03T12:00:00.250Z"},
      {1, "2024-05-31T12:00:00.250Z"},
      {0, std::nullopt},                   // every age is kept
      {19875, "1970-01-01T12:00:00.250Z"},
      {19876, std::nullopt},  // the cutoff would fall before 1970
      {INT64_MAX, std::nullopt},
  };
  for (const auto& [days, want] : cutoffs) EXPECT_EQ(historyCutoff(now, days), want) << days;
}

// The amounts read back from a record are those it was written with, whatever the texts beside
// them hold: quotes, backslashes and member names inside a title are text, not members.
TEST(RecordedListings, AmountsReadBackAsWritten) {
  // The amounts are compared exactly, so they must be written with enough digits: 0.1 + 0.2 has to
  // come back as 0.30000000000000004, not 0.3. An absent shipping fee must also stay distinct from
  // a fee of 0.
  const std::vector<model::ListingSeen> written = {
      {.position = 1, .title = R"(a "title" \ with "price":1, inside)", .isbn = "978", .author = "\\",
       .press = "", .price = 12.345, .shippingFee = 3.5, .shopName = "", .quality = ""},
      {.position = 2, .title = "红楼梦\u2028", .isbn = "", .author = "", .press = "\"", .price = 0.1 + 0.2,
       .shippingFee = std::nullopt, .shopName = "\"}", .quality = "85"},
      {.position = 3, .title = "", .isbn = "", .author = "", .press = "", .price = INFINITY, .shippingFee = 0, .shopName = "", .quality = ""},
      {.position = 4, .title = "}]", .isbn = "", .author = "", .press = "", .price = 1e-7, .shippingFee = 1e21, .shopName = "price", .quality = ""},
  };
  auto read = readListingAmounts(listingsJson(written));
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->size(), written.size());
  for (size_t i = 0; i < written.size(); ++i) {
    EXPECT_EQ((*read)[i].price, written[i].price) << i;
    EXPECT_EQ((*read)[i].shippingFee, written[i].shippingFee) << i;
  }
}

// A text that is not a record's listings is refused, saying where, rather than read as something.
TEST(RecordedListings, OtherTextsAreRefused) {
  // This text is well-formed JSON with a price, so only the 40 nested arrays in the unknown member
  // can get it refused. Shallow nesting in such a member is skipped, as the third case below
  // shows.
  std::string deep = R"([{"price":1,"x":)";
  for (int i = 0; i < 40; ++i) deep += "[";
  for (int i = 0; i < 40; ++i) deep += "]";
  deep += "}]";
  struct Case {
    std::string text;
    std::optional<size_t> listings;  // nullopt: refused
  };
  const Case cases[] = {
      {"[]", 0},
      {R"( [ { "price" : 2 , "shippingFee" : null } ] )", 1},
      {R"([{"x":{"a":[1,true,false,null,"s",-2.5e3]},"price":1e999}])", 1},
      {R"([{"price":1},{"price":2}])", 2},
      {"", std::nullopt},
      {"{}", std::nullopt},
      {"[", std::nullopt},
      {R"([{"price":1})", std::nullopt},
      {R"([{"price":1}] x)", std::nullopt},
      {R"([{"title":"x}])", std::nullopt},
      {R"([{"title":"x"}])", std::nullopt},
      {R"([{"price":"1"}])", std::nullopt},
      {R"([{"price":nan}])", std::nullopt},
      {R"([{"price":-}])", std::nullopt},
      {R"([{"price":1,}])", std::nullopt},
      {R"([{"price":1 "shippingFee":2}])", std::nullopt},
      {R"([1])", std::nullopt},
      {R"([{"price":1,"x":tru}])", std::nullopt},
      {deep, std::nullopt},
  };
  for (const Case& c : cases) {
    auto read = readListingAmounts(c.text);
    if (c.listings) {
      ASSERT_TRUE(read) << c.text << ": " << read.error().message();
      EXPECT_EQ(read->size(), *c.listings) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      // rfind with position 0 can match only at the start, so this asks whether the message begins
      // with the prefix.
      EXPECT_EQ(read.error().message().rfind("读取记录的在售失败: ", 0), 0u) << read.error().message();
    }
  }
  // 1e999 is beyond the range of a double and reads as infinity instead of being an error, which
  // lets an infinite price survive the round trip.
  EXPECT_EQ(readListingAmounts(R"([{"price":1e999,"shippingFee":-1e999}])")->front().price, INFINITY);
}

}  // namespace
}  // namespace pricing::service
