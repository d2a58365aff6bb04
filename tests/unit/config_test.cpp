/*
 * Checks what the settings parser makes of a YAML text, and the exact words it uses when it
 * refuses one. Most tests hand Parse a short text and look at two parts of its result: the core
 * record behind the config pointer, and the settings that sit beside it. Long tables of accepted
 * and refused texts run as parameterized suites, one named test per row. The file tests go through
 * Load and LoadAll, adding the errors of opening and reading. The last test swaps the process-wide
 * record while another thread reads it, then puts the earlier record back.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <limits>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/service.hpp"
#include "support/temp_dir.hpp"

namespace pricing::config {
namespace {

// Wanted values for the rows that write .inf and .nan in a price key.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// NaN never equals itself, so a NaN expectation is met by any NaN.
void expectSameReal(double got, double want, const char* field) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << field << " = " << got;
  } else {
    // Exact equality on purpose: a tolerance would let 0 pass for 4.9e-324, and the rows at the
    // edges of double would prove nothing.
    EXPECT_EQ(got, want) << field;
  }
}

// Compares field by field with EXPECT, so one run reports every field that differs. A field added
// to Config needs a line here, or a wrong value in it goes unnoticed by the tests that use this
// helper. The four prices go through expectSameReal because some rows want NaN.
void expectSameConfig(const Config& got, const Config& want) {
  EXPECT_EQ(got.Port, want.Port);
  EXPECT_EQ(got.TimerInterval, want.TimerInterval);
  EXPECT_EQ(got.APIRateLimit, want.APIRateLimit);
  EXPECT_EQ(got.CallbackURL, want.CallbackURL);
  expectSameReal(got.NewPrice, want.NewPrice, "NewPrice");
  expectSameReal(got.PlaceholderDownPrice, want.PlaceholderDownPrice, "PlaceholderDownPrice");
  expectSameReal(got.MinShippingFee, want.MinShippingFee, "MinShippingFee");
  expectSameReal(got.MinPrice, want.MinPrice, "MinPrice");
  EXPECT_EQ(got.QueryIndex, want.QueryIndex);
}

// The other fields keep their defaults, so a row built with this also claims that nothing but the
// port was set.
Config withPort(std::string port) {
  Config c;
  c.Port = std::move(port);
  return c;
}

// The rows fill want by position, in the order port, timer interval, rate limit, callback URL, the
// four prices and query index. Reordering the fields of Config would silently move values between
// neighbours of the same type, such as the prices.
struct Accepted {
  const char* name;
  std::string yaml;
  Config want;
  // GoogleTest finds this when it prints a parameter and shows the row's name instead of the raw
  // bytes of the struct.
  friend void PrintTo(const Accepted& c, std::ostream* os) { *os << c.name; }
};

class ParseAccepts : public ::testing::TestWithParam<Accepted> {};

TEST_P(ParseAccepts, GivesRecord) {
  auto got = Parse(GetParam().yaml);
  // ASSERT rather than EXPECT here and on the next line, because the comparison dereferences both
  // the result and the pointer inside it.
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_NE(got->config, nullptr);
  expectSameConfig(*got->config, GetParam().want);
}

// Integer keys take any YAML number and cut it toward zero: 60.9 gives 60, -2.7 gives -2, 1e3
// gives 1000, 0x1F gives 31 and 0o17 gives 15. Price keys go by the final value, not the exponent
// as written: 0.001e311 is 1e308 and fits, while 1e-400 is too small for a double and becomes 0. A
// null leaves the zero value, and a key in another case counts as unknown, so "Port: 9000" is
// ignored beside "port". The lambda at the end turns the row name into the test name, so names
// must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Config, ParseAccepts,
    ::testing::Values(
        Accepted{"AllKeys",
                 "port: 9000\ntimer_interval: 30\napi_rate_limit: 2\ncallback_url: http://cb.test/x\nnew_price: 12.5\n"
                 "placeholder_down_price: 1.25\nmin_shipping_fee: 3\nmin_price: 0.5\nquery_index: 4\n",
                 {"9000", 30, 2, "http://cb.test/x", 12.5, 1.25, 3, 0.5, 4}},
        Accepted{"PriceKeysAbsentStayZero",
                 "port: \"8080\"\ntimer_interval: 60\napi_rate_limit: 3\ncallback_url: \"\"\n",
                 {"8080", 60, 3, "", 0, 0, 0, 0, 0}},
        Accepted{"KeysAreCaseSensitive", "Port: 9000\nTIMER_INTERVAL: 5\nport: \"1\"\n", withPort("1")},
        Accepted{"PlainPortIsText", "port: 8080\n", withPort("8080")},
        Accepted{"QuotedPortIsText", "port: \"8080\"\n", withPort("8080")},
        Accepted{"QuotesInsideQuotes", "port: 'it''s'\ncallback_url: \"a\\\"b\"\n",
                 {"it's", 0, 0, "a\"b", 0, 0, 0, 0, 0}},
        Accepted{"QuoteInsidePlainText", "callback_url: http://x/it's\nport: \"1\"\n",
                 {"1", 0, 0, "http://x/it's", 0, 0, 0, 0, 0}},
        Accepted{"ByteOrderMark", "\xEF\xBB\xBFport: \"1\"\n", withPort("1")},
        Accepted{"PlainWordsAreText", "port: true\ncallback_url: 1.5\n", {"true", 0, 0, "1.5", 0, 0, 0, 0, 0}},
        Accepted{"BlockScalarIsText", "callback_url: |\n  http://a.test\n",
                 {"", 0, 0, "http://a.test\n", 0, 0, 0, 0, 0}},
        Accepted{"EmptyAndNullLeaveZero",
                 "port:\ntimer_interval: ~\nnew_price: null\nquery_index: NULL\ncallback_url: !!null\n", {}},
        Accepted{"UnknownKeysIgnoredWhateverTheirValue",
                 "extra: [1, 2]\nnested:\n  port: 1\n  port: 2\nother: \"x\"\n? [a, b]\n: 1\nquery_index: 7\n",
                 {"", 0, 0, "", 0, 0, 0, 0, 7}},
        Accepted{"FractionCutTowardZero", "timer_interval: 60.9\napi_rate_limit: -2.7\nquery_index: 1e3\n",
                 {"", 60, -2, "", 0, 0, 0, 0, 1000}},
        Accepted{"IntegerForms", "timer_interval: 0x1F\napi_rate_limit: 0o17\nquery_index: +5\n",
                 {"", 31, 15, "", 0, 0, 0, 0, 5}},
        Accepted{"Int64Limits", "timer_interval: 9223372036854775807\napi_rate_limit: -9223372036854775808\n",
                 {"", 9223372036854775807, std::numeric_limits<int64_t>::min(), "", 0, 0, 0, 0, 0}},
        Accepted{"ExplicitNumberTags", "timer_interval: !!int 7\nnew_price: !!float 2\n",
                 {"", 7, 0, "", 2, 0, 0, 0, 0}},
        Accepted{"RealsTakeIntegersAndFractions", "new_price: 12\nmin_price: .5\nmin_shipping_fee: -1e2\n",
                 {"", 0, 0, "", 12, 0, -100, .5, 0}},
        Accepted{"RealsTakeNaNAndInfinities",
                 "new_price: .nan\nplaceholder_down_price: .Inf\nmin_shipping_fee: -.INF\nmin_price: +.inf\n",
                 {"", 0, 0, "", kNaN, kInf, -kInf, kInf, 0}},
        Accepted{"RealsAtTheEdgesOfDouble",
                 "new_price: 1e-400\nplaceholder_down_price: 4.9e-324\nmin_shipping_fee: 0.001e311\n"
                 "min_price: -2.5e-99999999999999999999\n",
                 {"", 0, 0, "", 0, 4.9e-324, 1e308, 0, 0}},
        Accepted{"NaNCaseForms", "new_price: .NaN\nmin_price: .NAN\n", {"", 0, 0, "", kNaN, 0, 0, kNaN, 0}},
        Accepted{"EmptyText", "", {}},
        Accepted{"OnlyComments", "# nothing set yet\n  # don't \"quote\" me\n", {}},
        Accepted{"OnlyWhitespace", "  \n\t\n\n", {}},
        Accepted{"NullDocument", "---\n~\n", {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct Rejected {
  const char* name;
  std::string yaml;
  // Only a part of the message, so a row can pin the line and the cause without repeating the
  // whole sentence.
  std::string wantError;  // a fragment of the error text
  friend void PrintTo(const Rejected& c, std::ostream* os) { *os << c.name; }
};

class ParseRejects : public ::testing::TestWithParam<Rejected> {};

// Every row is held to the same form of message on top of its own fragment: it starts with the
// line number and stays on one line.
TEST_P(ParseRejects, NamesTheLine) {
  auto got = Parse(GetParam().yaml);
  ASSERT_FALSE(got.has_value()) << "accepted: " << GetParam().yaml;
  EXPECT_NE(got.error().message().find(GetParam().wantError), std::string::npos) << got.error().message();
  // With start position 0, rfind can match only at the beginning, so a result of 0 means the
  // message starts with this prefix.
  EXPECT_EQ(got.error().message().rfind("yaml: line ", 0), 0u) << got.error().message();
  EXPECT_EQ(got.error().message().find('\n'), std::string::npos) << got.error().message();
}

INSTANTIATE_TEST_SUITE_P(
    Config, ParseRejects,
    ::testing::Values(
        Rejected{"QuotedNumber", "port: 1\ntimer_interval: \"60\"\n",
                 "yaml: line 2: cannot unmarshal !!str `60` into int64"},
        Rejected{"SingleQuotedNumber", "new_price: '1.5'\n", "line 1: cannot unmarshal !!str `1.5` into float64"},
        Rejected{"StrTaggedNumber", "api_rate_limit: !!str 3\n", "line 1: cannot unmarshal !!str `3` into int64"},
        Rejected{"WordForNumber", "port: 1\ncallback_url: x\ntimer_interval: abc\n",
                 "yaml: line 3: cannot unmarshal !!str `abc` into int64"},
        Rejected{"BoolForNumber", "min_price: true\n", "line 1: cannot unmarshal !!bool `true` into float64"},
        Rejected{"ListForNumber", "port: 1\nnew_price: [1, 2]\n", "line 2: cannot unmarshal !!seq into float64"},
        Rejected{"MappingForNumber", "query_index:\n  a: 1\n", "line 2: cannot unmarshal !!map into int64"},
        Rejected{"ListForText", "port:\n  - 8080\n", "line 2: cannot unmarshal !!seq into string"},
        Rejected{"InfinityForInteger", "timer_interval: .inf\n", "line 1: cannot unmarshal !!float `.inf` into int64"},
        Rejected{"NaNForInteger", "query_index: .nan\n", "line 1: cannot unmarshal !!float `.nan` into int64"},
        Rejected{"FloatBeyondInt64", "timer_interval: 9.3e18\n", "line 1: cannot unmarshal !!float"},
        Rejected{"IntegerBeyondInt64", "timer_interval: 9223372036854775808\n", "line 1: cannot unmarshal !!int"},
        Rejected{"RealBeyondDouble", "new_price: 1e400\n", "line 1: cannot unmarshal !!float `1e400` into float64"},
        Rejected{"RealBeyondDoubleByItsDigits", "min_price: 1000e306\n",
                 "line 1: cannot unmarshal !!float `1000e306` into float64"},
        Rejected{"RealWithHugeExponent", "min_price: 0.5e99999999999999999999\n",
                 "line 1: cannot unmarshal !!float"},
        Rejected{"IntegerBeyondDouble", ("new_price: " + std::string(400, '9') + "\n"),
                 "line 1: cannot unmarshal !!int"},
        Rejected{"LongValueCutShort", "timer_interval: abcdefghijklmnop\n",
                 "cannot unmarshal !!str `abcdefg...` into int64"},
        Rejected{"DuplicateKey", "port: 8080\nport: 9090\n",
                 "yaml: line 2: mapping key \"port\" already defined at line 1"},
        Rejected{"DuplicateUnknownKey", "x: 1\nport: 2\nx: 3\n", "line 3: mapping key \"x\" already defined at line 1"},
        Rejected{"DuplicateKeyQuoted", "port: 1\n\"port\": 2\n", "line 2: mapping key \"port\" already defined"},
        Rejected{"TopLevelList", "- port\n- 8080\n", "yaml: line 1: cannot unmarshal !!seq into"},
        Rejected{"TopLevelScalar", "just text\n", "yaml: line 1: cannot unmarshal !!str `just text` into"},
        Rejected{"UnclosedFlowList", "port: 1\nquery_index: [1, 2", "yaml: line 2: "},
        Rejected{"BadIndentation", "port: 8080\ntimer_interval:\n  a: 1\n b: 2\n", "yaml: line 4: "},
        Rejected{"MapValueInsidePlainScalar", "port: 8080\n  timer_interval: 60\n", "yaml: line 2: "},
        Rejected{"TabIndentation", "port: 1\nmarketplace:\n\tsearch_host: a\n", "yaml: line 3: "},
        Rejected{"UnclosedQuoteAtEnd", "port: 1\ncallback_url: 'http://x", "yaml: line 2: "},
        // Followed by a line break, yaml-cpp alone would take the rest of the file as the value.
        Rejected{"UnclosedSingleQuote", "port: 1\ncallback_url: 'it''s\ntimer_interval: 60\n", "yaml: line 2: "},
        Rejected{"UnclosedDoubleQuote", "callback_url: \"a\\\"\nport: 1\n", "yaml: line 1: "},
        Rejected{"UnclosedTaggedQuote", "\xEF\xBB\xBFport: 1\nx: 2\ncallback_url: !!str &u \"x\n", "yaml: line 3: "},
        Rejected{"DeepNesting", "port: 1\nx: " + std::string(5000, '[') + std::string(5000, ']') + "\n",
                 "yaml: line 2: "},
        Rejected{"MarketplaceNotMapping", "marketplace: staging\n", "line 1: cannot unmarshal !!str `staging` into"},
        Rejected{"MarketplaceList", "port: 1\nmarketplace: [a]\n", "line 2: cannot unmarshal !!seq into"},
        Rejected{"MarketplaceHostNotScalar", "marketplace:\n  search_host:\n    a: 1\n",
                 "line 3: cannot unmarshal !!map into string"},
        Rejected{"BindAddressName", "port: 1\nbind_address: localhost\n",
                 "yaml: line 2: bind_address: \"localhost\" is not an IP address (such as 127.0.0.1 or ::1)"},
        Rejected{"BindAddressWithPort", "bind_address: 127.0.0.1:8080\n",
                 "line 1: bind_address: \"127.0.0.1:8080\" is not an IP address"},
        Rejected{"BindAddressInBrackets", "bind_address: \"[::1]\"\n", "line 1: bind_address: \"[::1]\" is not"},
        Rejected{"BindAddressWithZone", "bind_address: fe80::1%eth0\n", "line 1: bind_address: \"fe80::1%eth0\" is not"},
        Rejected{"BindAddressLeadingZero", "bind_address: 127.0.0.01\n", "line 1: bind_address: \"127.0.0.01\" is not"},
        Rejected{"BindAddressNumber", "bind_address: 2130706433\n", "line 1: bind_address: \"2130706433\" is not"},
        Rejected{"BindAddressList", "port: 1\n\nbind_address: [127.0.0.1]\n",
                 "yaml: line 3: bind_address: cannot unmarshal !!seq into string"},
        Rejected{"AllowedOriginsScalar", "allowed_origins: https://shop.example\n",
                 "line 1: allowed_origins: cannot unmarshal !!str `https:/...` into []string"},
        Rejected{"AllowedOriginsMapping", "allowed_origins:\n  shop: https://shop.example\n",
                 "line 2: allowed_origins: cannot unmarshal !!map into []string"},
        Rejected{"AllowedOriginWithSlash", "allowed_origins:\n  - https://a.example\n  - https://b.example/\n",
                 "yaml: line 3: allowed_origins: \"https://b.example/\" is not an origin (scheme://host or "
                 "scheme://host:port, without a path)"},
        Rejected{"AllowedOriginWithPath", "allowed_origins: [http://a.example/shop]\n",
                 "line 1: allowed_origins: \"http://a.example/shop\" is not an origin"},
        Rejected{"AllowedOriginStar", "allowed_origins: ['*']\n", "line 1: allowed_origins: \"*\" is not an origin"},
        Rejected{"AllowedOriginNullWord", "allowed_origins:\n  - \"null\"\n",
                 "line 2: allowed_origins: \"null\" is not an origin"},
        Rejected{"AllowedOriginEmptyItem", "allowed_origins:\n  - https://a.example\n  -\n",
                 "allowed_origins: \"\" is not an origin"},
        Rejected{"AllowedOriginNoScheme", "allowed_origins: [shop.example]\n",
                 "line 1: allowed_origins: \"shop.example\" is not an origin"},
        Rejected{"AllowedOriginUserInfo", "allowed_origins: [\"http://me@shop.example\"]\n",
                 "line 1: allowed_origins: \"http://me@shop.example\" is not an origin"},
        Rejected{"AllowedOriginEmptyPort", "allowed_origins: [\"http://shop.example:\"]\n", "is not an origin"},
        Rejected{"AllowedOriginPortTooLarge", "allowed_origins: [\"http://shop.example:65536\"]\n", "is not an origin"},
        Rejected{"AllowedOriginNoHost", "allowed_origins: [\"http://:8080\"]\n", "is not an origin"},
        Rejected{"AllowedOriginBadIPv6", "allowed_origins: [\"http://[::1\"]\n", "is not an origin"},
        Rejected{"AllowedOriginNestedList", "allowed_origins:\n  - [https://a.example]\n",
                 "line 2: allowed_origins: cannot unmarshal !!seq into string"},
        Rejected{"ApiKeyEmpty", "port: 1\napi_key: \"\"\n",
                 "yaml: line 2: api_key: is empty (leave the key out to ask for no key)"},
        Rejected{"ApiKeyWithSpace", "api_key: \"two words\"\n",
                 "line 1: api_key: may hold only printable ASCII characters, without spaces"},
        Rejected{"ApiKeyList", "api_key: [a, b]\n", "line 1: api_key: cannot unmarshal !!seq into string"},
        Rejected{"ApiKeyTwice", "api_key: a\napi_key: b\n", "line 2: mapping key \"api_key\" already defined at line 1"},
        Rejected{"HistoryDaysNegative", "port: 1\nhistory_days: -1\n",
                 "yaml: line 2: history_days: \"-1\" is not a number of days (a whole number, 0 or more; 0 keeps "
                 "every age)"},
        Rejected{"HistoryDaysFraction", "history_days: 1.5\n", "line 1: history_days: \"1.5\" is not a number of days"},
        Rejected{"HistoryDaysQuoted", "history_days: \"30\"\n", "line 1: history_days: \"30\" is not a number of days"},
        Rejected{"HistoryDaysWord", "history_days: forever\n", "line 1: history_days: \"forever\" is not a number"},
        Rejected{"HistoryDaysTooLarge", "history_days: 99999999999999999999\n", "line 1: history_days: "},
        Rejected{"HistoryDaysList", "history_days: [30]\n", "line 1: history_days: !!seq is not a number of days"},
        Rejected{"CallbackRetryNegative", "port: 1\ncallback_retry: -1\n",
                 "yaml: line 2: callback_retry: \"-1\" is not a number of tries (a whole number, 0 or more; 0 posts "
                 "once)"},
        Rejected{"CallbackRetryFraction", "callback_retry: 2.5\n", "line 1: callback_retry: \"2.5\" is not a number"},
        Rejected{"CallbackRetryWord", "callback_retry: always\n", "line 1: callback_retry: \"always\" is not a number"},
        Rejected{"CallbackRetryQuoted", "callback_retry: \"3\"\n", "line 1: callback_retry: \"3\" is not a number"},
        Rejected{"RepriceNegative", "port: 1\n\nreprice_after_hours: -0.5\n",
                 "yaml: line 3: reprice_after_hours: \"-0.5\" is not a number of hours (0 or more, a fraction "
                 "allowed; 0 never reprices)"},
        Rejected{"RepriceWord", "reprice_after_hours: daily\n", "line 1: reprice_after_hours: \"daily\" is not a number"},
        Rejected{"RepriceInfinite", "reprice_after_hours: .inf\n", "line 1: reprice_after_hours: \".inf\" is not"},
        Rejected{"RepriceNaN", "reprice_after_hours: .nan\n", "line 1: reprice_after_hours: \".nan\" is not"},
        Rejected{"RepriceMap", "reprice_after_hours: {h: 1}\n", "line 1: reprice_after_hours: !!map is not"},
        Rejected{"MaxDropHundred", "port: 1\nmax_drop_percent: 100\n",
                 "yaml: line 2: max_drop_percent: \"100\" is not a percentage above 0 and below 100"},
        Rejected{"MaxDropZero", "max_drop_percent: 0\n", "line 1: max_drop_percent: \"0\" is not a percentage"},
        Rejected{"MaxDropQuoted", "max_drop_percent: \"30\"\n", "line 1: max_drop_percent: \"30\" is not a percentage"},
        Rejected{"MaxRiseNegative", "max_rise_percent: -5\n",
                 "line 1: max_rise_percent: \"-5\" is not a percentage above 0"},
        Rejected{"MaxRiseWord", "max_rise_percent: double\n", "line 1: max_rise_percent: \"double\" is not"},
        Rejected{"MaxRiseInfinite", "max_rise_percent: .inf\n", "line 1: max_rise_percent: \".inf\" is not"},
        Rejected{"OutlierTooLarge", "outlier_percent: 150\n",
                 "line 1: outlier_percent: \"150\" is not a percentage above 0 and below 100"},
        Rejected{"OutlierList", "outlier_percent: [50]\n", "line 1: outlier_percent: !!seq is not a percentage"},
        Rejected{"AlertWebhookNotAList", "alert_webhook: https://qyapi.example/send?key=k\n",
                 "yaml: line 1: alert_webhook: is not a list of webhooks"},
        Rejected{"AlertWebhookUnknownKind", "port: 1\nalert_webhook:\n  - url: https://h.example/send?key=k\n    kind: slack\n",
                 "yaml: line 3: alert_webhook: kind \"slack\" is not wecom, dingtalk, feishu or json"},
        Rejected{"AlertWebhookNoKind", "alert_webhook:\n  - url: https://h.example/send?key=k\n",
                 "line 2: alert_webhook: kind \"\" is not wecom"},
        Rejected{"AlertWebhookNoUrl", "alert_webhook:\n  - kind: wecom\n", "line 2: alert_webhook: url is missing"},
        Rejected{"AlertWebhookNotHttp", "alert_webhook:\n  - {url: \"ftp://h.example/k\", kind: json}\n",
                 "line 2: alert_webhook: url is not an http:// or https:// address"},
        Rejected{"AlertWebhookSecretForWecom",
                 "alert_webhook:\n  - {url: \"https://h.example/send?key=k\", kind: wecom, secret: SECabc}\n",
                 "line 2: alert_webhook: secret is only for dingtalk and feishu"},
        Rejected{"AlertWebhookUnknownField", "alert_webhook:\n  - url: https://h.example/x\n    kind: json\n    token: t\n",
                 "line 4: alert_webhook: \"token\" is not url, kind or secret"},
        Rejected{"AlertWebhookItemNotMap", "alert_webhook:\n  - https://h.example/x\n",
                 "line 2: alert_webhook: each webhook is a mapping {url, kind, secret}"},
        Rejected{"AlertQuietZero", "alert_quiet_minutes: 0\n",
                 "line 1: alert_quiet_minutes: \"0\" is not a number of minutes (a whole number, 1 or more)"},
        Rejected{"AlertQuietFraction", "alert_quiet_minutes: 2.5\n", "line 1: alert_quiet_minutes: \"2.5\" is not"},
        Rejected{"AlertQuietWord", "alert_quiet_minutes: hourly\n", "line 1: alert_quiet_minutes: \"hourly\" is not"},
        Rejected{"TokenRestNegative", "port: 1\ntoken_rest_minutes: -1\n",
                 "yaml: line 2: token_rest_minutes: \"-1\" is not a number of minutes (0 to 1000000, a fraction allowed; "
                 "0 never rests)"},
        Rejected{"TokenRestWord", "token_rest_minutes: long\n", "line 1: token_rest_minutes: \"long\" is not"},
        Rejected{"TokenRestQuoted", "token_rest_minutes: \"5\"\n", "line 1: token_rest_minutes: \"5\" is not"},
        Rejected{"TokenRestHuge", "token_rest_minutes: 1e300\n", "line 1: token_rest_minutes: \"1e300\" is not"},
        Rejected{"ConcurrencyZero", "search_concurrency: 0\n",
                 "line 1: search_concurrency: \"0\" is not a number of searches at once (a whole number from 1 to 16)"},
        Rejected{"ConcurrencyAbove16", "\nsearch_concurrency: 17\n", "line 2: search_concurrency: \"17\" is not"},
        Rejected{"ConcurrencyFraction", "search_concurrency: 2.5\n", "line 1: search_concurrency: \"2.5\" is not"},
        Rejected{"AdaptiveWithoutHours", "port: 1\nreprice_adaptive: true\n",
                 "yaml: line 2: reprice_adaptive: true needs reprice_after_hours above 0"},
        Rejected{"AdaptiveWithZeroHours", "reprice_after_hours: 0\nreprice_adaptive: true\n",
                 "line 2: reprice_adaptive: true needs reprice_after_hours above 0"},
        Rejected{"AdaptiveWord", "reprice_adaptive: yes please\n", "line 1: reprice_adaptive: \"yes please\" is not true or false"},
        Rejected{"ConcurrencyWord", "search_concurrency: many\n", "line 1: search_concurrency: \"many\" is not"}),
    [](const auto& info) { return std::string(info.param.name); });

// Leaving a key out and giving it a null both mean 0, the same as writing 0: one post without
// retries, and no repricing.
TEST(ConfigDelivery, RetryAndRepriceReadBesideTheRecord) {
  struct Case {
    const char* yaml;
    int64_t retry;
    double hours;
  };
  const Case cases[] = {
      {"port: 1\n", 0, 0},
      {"callback_retry: ~\nreprice_after_hours: ~\n", 0, 0},
      {"callback_retry: 5\nreprice_after_hours: 24\n", 5, 24},
      {"reprice_after_hours: 0.001\n", 0, 0.001},
      {"callback_retry: 0\nreprice_after_hours: 0\n", 0, 0},
  };
  for (const Case& c : cases) {
    auto got = Parse(c.yaml);
    // The result cannot be read when the text was refused, so the first refused row ends the test.
    // The text is added to the message because these rows have no names.
    ASSERT_TRUE(got.has_value()) << c.yaml << got.error().message();
    EXPECT_EQ(got->callbackRetry, c.retry) << c.yaml;
    EXPECT_DOUBLE_EQ(got->repriceAfterHours, c.hours) << c.yaml;
  }
}

TEST(ConfigBudget, RestAndConcurrencyReadBesideTheRecord) {
  struct Case {
    const char* yaml;
    double restMinutes;
    int64_t concurrency;
  };
  // A concurrency of 0 can only mean that the key was absent or null, since a written 0 is
  // refused; code that reads it can tell "not set" from a chosen number. The rest period is
  // different: there a written 0 is allowed. The rows with 1 and 16 are the two ends of the
  // accepted range.
  const Case cases[] = {
      {"port: 1\n", 0, 0},
      {"token_rest_minutes: ~\nsearch_concurrency: ~\n", 0, 0},
      {"token_rest_minutes: 5\nsearch_concurrency: 4\n", 5, 4},
      {"token_rest_minutes: 0.05\nsearch_concurrency: 1\n", 0.05, 1},
      {"token_rest_minutes: 0\nsearch_concurrency: 16\n", 0, 16},
  };
  for (const Case& c : cases) {
    auto got = Parse(c.yaml);
    ASSERT_TRUE(got.has_value()) << c.yaml << got.error().message();
    EXPECT_DOUBLE_EQ(got->tokenRestMinutes, c.restMinutes) << c.yaml;
    EXPECT_EQ(got->searchConcurrency, c.concurrency) << c.yaml;
  }
  // The first pair fixes the element type and the braces after it follow. The third row puts
  // reprice_adaptive before the hours it depends on, so the check must not depend on the order of
  // the keys. The last row has no hours at all and is fine, because only true needs them.
  for (const auto& [yaml, want] : {std::pair{"reprice_after_hours: 24\n", false},
                                   {"reprice_after_hours: 24\nreprice_adaptive: true\n", true},
                                   {"reprice_adaptive: true\nreprice_after_hours: 0.5\n", true},
                                   {"reprice_adaptive: false\n", false}}) {
    auto got = Parse(yaml);
    ASSERT_TRUE(got.has_value()) << yaml << got.error().message();
    EXPECT_EQ(got->repriceAdaptive, want) << yaml;
  }
}

// register_updates: a plain true or false; anything else stops the start naming the key and line.
TEST(ConfigRegisterUpdates, ReadBesideTheRecord) {
  struct Case {
    const char* yaml;
    bool want;
    // When this is set the text must be refused, and want is not looked at.
    const char* error;  // "" when accepted
  };
  // The plain words true and True count, but the quoted "true" is text and is refused, and so are
  // yes and 1.
  const Case cases[] = {
      {"port: 1\n", false, ""},
      {"register_updates: ~\n", false, ""},
      {"register_updates: true\n", true, ""},
      {"register_updates: True\n", true, ""},
      {"register_updates: false\n", false, ""},
      {"port: 1\nregister_updates: \"true\"\n", false,
       "yaml: line 2: register_updates: \"true\" is not true or false"},
      {"register_updates: yes\n", false, "yaml: line 1: register_updates: \"yes\" is not true or false"},
      {"register_updates: 1\n", false, "yaml: line 1: register_updates: \"1\" is not true or false"},
      {"register_updates: [true]\n", false, "yaml: line 1: register_updates: !!seq is not true or false"},
  };
  for (const Case& c : cases) {
    auto got = Parse(c.yaml);
    // True for the empty string, whose first character is the terminating zero.
    if (!*c.error) {
      ASSERT_TRUE(got.has_value()) << c.yaml << got.error().message();
      EXPECT_EQ(got->registerUpdates, c.want) << c.yaml;
    } else {
      ASSERT_FALSE(got.has_value()) << c.yaml;
      // The whole message is compared here, not just a fragment, so any change in its wording
      // fails the row.
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(ConfigAlerts, WebhooksAndQuietPeriodReadBesideTheRecord) {
  // Without the keys there are no webhooks, but the quiet period is 30 minutes and not 0; a
  // written 0 is refused elsewhere in this file.
  auto none = Parse("port: 1\n");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->alerts.webhooks.empty());
  EXPECT_EQ(none->alerts.quietMinutes, 30);

  // Mixes indented and braced items, http and https, all four kinds, and a secret on just one of
  // them. The order in the text must be kept, as the checks below go by index.
  auto got = Parse(
      "alert_webhook:\n"
      "  - url: https://qyapi.example/cgi-bin/webhook/send?key=abc\n"
      "    kind: wecom\n"
      "  - {url: \"https://oapi.example/robot/send?access_token=t\", kind: dingtalk, secret: SECxyz}\n"
      "  - {url: \"http://127.0.0.1:9/open-apis/bot/v2/hook/id\", kind: feishu}\n"
      "  - {url: \"http://127.0.0.1:9/mine\", kind: json}\n"
      "alert_quiet_minutes: 5\n");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Must stop the test on a wrong count, or the indexing below would read past the end.
  ASSERT_EQ(got->alerts.webhooks.size(), 4u);
  EXPECT_EQ(got->alerts.webhooks[0].url, "https://qyapi.example/cgi-bin/webhook/send?key=abc");
  EXPECT_EQ(got->alerts.webhooks[0].kind, "wecom");
  // A webhook without a secret holds an empty string, so there is no separate mark for "not
  // given".
  EXPECT_EQ(got->alerts.webhooks[0].secret, "");
  EXPECT_EQ(got->alerts.webhooks[1].kind, "dingtalk");
  EXPECT_EQ(got->alerts.webhooks[1].secret, "SECxyz");
  EXPECT_EQ(got->alerts.webhooks[2].kind, "feishu");
  EXPECT_EQ(got->alerts.webhooks[3].kind, "json");
  EXPECT_EQ(got->alerts.quietMinutes, 5);
}

TEST(ConfigAlerts, NoMessageShowsTheAddressOrTheSecret) {
  // Refused because wecom takes no secret. The key in the address and the secret are different
  // words, so the two searches below tell which one leaked.
  auto got = Parse("alert_webhook:\n  - {url: \"https://h.example/send?key=KEY123\", kind: wecom, secret: SEC999}\n");
  // An accepted text would have no message to search, so the test stops here in that case.
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message().find("KEY123"), std::string::npos) << got.error().message();
  EXPECT_EQ(got.error().message().find("SEC999"), std::string::npos) << got.error().message();
}

// The guard rails: each key alone, fractions, and a rise above 100 %.
TEST(ConfigGuards, PercentagesReadBesideTheRecord) {
  struct Case {
    const char* yaml;
    // An empty optional means the guard is off. Zero could not stand for that as clearly, since a
    // written max_drop_percent of 0 is refused as a percentage.
    std::optional<double> drop, rise, outlier;
  };
  // A rise may be 250 because a price can more than double, whereas a drop has to stay below 100;
  // 99.99 is just inside that limit.
  const Case cases[] = {
      {"port: 1\n", std::nullopt, std::nullopt, std::nullopt},
      {"max_drop_percent: ~\n", std::nullopt, std::nullopt, std::nullopt},
      {"max_drop_percent: 30\n", 30, std::nullopt, std::nullopt},
      {"max_rise_percent: 250\noutlier_percent: 49.5\n", std::nullopt, 250, 49.5},
      {"max_drop_percent: 99.99\nmax_rise_percent: 0.5\noutlier_percent: 50\n", 99.99, 0.5, 50},
  };
  for (const Case& c : cases) {
    auto got = Parse(c.yaml);
    ASSERT_TRUE(got.has_value()) << c.yaml << got.error().message();
    EXPECT_EQ(got->guards.maxDropPercent, c.drop) << c.yaml;
    EXPECT_EQ(got->guards.maxRisePercent, c.rise) << c.yaml;
    EXPECT_EQ(got->guards.outlierPercent, c.outlier) << c.yaml;
    // The optionals are tested for being present, not for their value, so one guard is enough to
    // make any() true.
    EXPECT_EQ(got->guards.any(), c.drop || c.rise || c.outlier) << c.yaml;
  }
}

TEST(ConfigHistory, DaysReadBesideTheRecord) {
  // Absent and null give the default here, not 0, because a written 0 has its own meaning: keep
  // every age. The hexadecimal row shows that other integer forms work as well, 0x10 being 16.
  const std::pair<const char*, int64_t> cases[] = {
      {"port: 1\n", kDefaultHistoryDays}, {"history_days: ~\n", kDefaultHistoryDays}, {"history_days: 30\n", 30},
      {"history_days: 0\n", 0},           {"history_days: 0x10\n", 16},
  };
  for (const auto& [yaml, want] : cases) {
    auto got = Parse(yaml);
    ASSERT_TRUE(got.has_value()) << yaml << got.error().message();
    EXPECT_EQ(got->historyDays, want) << yaml;
  }
}

TEST(ConfigMarketplace, PresentHostsReplaceDefaultsOthersKeepThem) {
  // Covers the ways to leave a host alone: an empty string for login_host, a null for user_host
  // and no mention at all for sso_host. The unknown key holds a list and is still ignored.
  auto got = Parse(
      "port: 1\n"
      "marketplace:\n"
      "  search_host: 127.0.0.1:9443\n"
      "  item_host: \"127.0.0.1:9444\"\n"
      "  login_host: \"\"\n"  // empty keeps the default
      "  user_host:\n"
      "  ca_file: /tmp/sim-ca.pem\n"
      "  unknown: [x]\n");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Default-constructed for comparison, so the test does not repeat the built-in host names and
  // keeps working when they change.
  const MarketplaceEndpoints defaults;
  EXPECT_EQ(got->marketplace.searchHost, "127.0.0.1:9443");
  EXPECT_EQ(got->marketplace.itemHost, "127.0.0.1:9444");
  EXPECT_EQ(got->marketplace.loginHost, defaults.loginHost);
  EXPECT_EQ(got->marketplace.userHost, defaults.userHost);
  EXPECT_EQ(got->marketplace.ssoHost, defaults.ssoHost);
  EXPECT_EQ(got->marketplace.caFile, "/tmp/sim-ca.pem");
  // The nested mapping must not disturb the core record read from the same text.
  EXPECT_EQ(got->config->Port, "1");
}

TEST(ConfigMarketplace, AbsentOrNullMeansDefaults) {
  const MarketplaceEndpoints defaults;
  // A key with nothing after it is a null in YAML, so the second and third texts mean the same.
  // Any other plain value, such as "staging", is refused by a row further up.
  for (const char* yaml : {"port: 1\n", "marketplace:\n", "marketplace: ~\n"}) {
    SCOPED_TRACE(yaml);
    auto got = Parse(yaml);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->marketplace.searchHost, defaults.searchHost);
    EXPECT_EQ(got->marketplace.ssoHost, defaults.ssoHost);
    EXPECT_EQ(got->marketplace.caFile, "");
  }
}

struct AccessCase {
  const char* name;
  std::string yaml;
  // Filled by position: the address, whether it is loopback only, the allowed origins, the key.
  AccessSettings want;
  friend void PrintTo(const AccessCase& c, std::ostream* os) { *os << c.name; }
};

class ParseAccess : public ::testing::TestWithParam<AccessCase> {};

// The three keys sit beside the record: whatever they say, the record stays as the other keys make it.
TEST_P(ParseAccess, ReadBesideTheRecord) {
  // The row's text is added after two keys of the core record, so both kinds of key are always
  // read from one text.
  auto got = Parse("port: \"8080\"\nquery_index: 2\n" + GetParam().yaml);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The record that the two leading keys alone must give; anything the access keys changed in it
  // would show up in the comparison.
  Config record = withPort("8080");
  record.QueryIndex = 2;
  expectSameConfig(*got->config, record);
  const AccessSettings& want = GetParam().want;
  EXPECT_EQ(got->access.bindAddress, want.bindAddress);
  EXPECT_EQ(got->access.loopbackOnly, want.loopbackOnly);
  // Compares the optional as a whole, so a missing list and an empty one are not taken for each
  // other. Leaving out allowed_origins gives no value, while [] gives a list with no entries.
  EXPECT_EQ(got->access.allowedOrigins, want.allowedOrigins);
  EXPECT_EQ(got->access.apiKey, want.apiKey);
}

using Origins = std::vector<std::string>;

INSTANTIATE_TEST_SUITE_P(
    Config, ParseAccess,
    ::testing::Values(
        AccessCase{"Absent", "", {}},
        AccessCase{"NullMeansAbsent", "bind_address:\nallowed_origins: ~\napi_key: null\n", {}},
        AccessCase{"EmptyAddressIsEveryInterface", "bind_address: \"\"\n", {}},
        AccessCase{"LoopbackV4", "bind_address: 127.0.0.1\n", {"127.0.0.1", true, std::nullopt, ""}},
        AccessCase{"WholeLoopbackRange", "bind_address: 127.1.2.3\n", {"127.1.2.3", true, std::nullopt, ""}},
        AccessCase{"LoopbackV6Plain", "bind_address: ::1\n", {"::1", true, std::nullopt, ""}},
        AccessCase{"LoopbackV6Quoted", "bind_address: \"0:0:0:0:0:0:0:1\"\n",
                   {"0:0:0:0:0:0:0:1", true, std::nullopt, ""}},
        AccessCase{"LoopbackMappedIntoV6", "bind_address: \"::ffff:127.0.0.1\"\n",
                   {"::ffff:127.0.0.1", true, std::nullopt, ""}},
        AccessCase{"LanAddress", "bind_address: 192.168.1.20\n", {"192.168.1.20", false, std::nullopt, ""}},
        AccessCase{"EveryV4Interface", "bind_address: 0.0.0.0\n", {"0.0.0.0", false, std::nullopt, ""}},
        AccessCase{"EveryInterfaceV6", "bind_address: \"::\"\n", {"::", false, std::nullopt, ""}},
        AccessCase{"OriginsBlockList",
                   "allowed_origins:\n  - https://shop.example\n  - http://localhost:3000\n  - http://[::1]:8081\n",
                   {"", false, Origins{"https://shop.example", "http://localhost:3000", "http://[::1]:8081"}, ""}},
        AccessCase{"OriginsFlowList", "allowed_origins: [https://shop.example, \"http://127.0.0.1:5173\"]\n",
                   {"", false, Origins{"https://shop.example", "http://127.0.0.1:5173"}, ""}},
        AccessCase{"EmptyOriginListLetsNoPageRead", "allowed_origins: []\n", {"", false, Origins{}, ""}},
        AccessCase{"KeyAsWritten", "api_key: 'k3y-!#$%&()*+,./:;<=>?@[]^_`{|}~'\n",
                   {"", false, std::nullopt, "k3y-!#$%&()*+,./:;<=>?@[]^_`{|}~"}},
        AccessCase{"NumberLikeKeyIsText", "api_key: 0x1F\n", {"", false, std::nullopt, "0x1F"}},
        AccessCase{"AllThree",
                   "bind_address: 127.0.0.1\nallowed_origins:\n  - https://shop.example\napi_key: abc123\n",
                   {"127.0.0.1", true, Origins{"https://shop.example"}, "abc123"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A refused key must not show up in the message, which goes to the log and the error box.
TEST(ConfigAccess, RefusedKeyNeverInTheMessage) {
  // Four different reasons to refuse a key: a space, the line break a block scalar ends with, a
  // tab and a letter outside ASCII.
  for (const char* yaml : {"api_key: \"s3cr3t s3cr3t\"\n", "api_key: |\n  s3cr3tline\n", "api_key: \"s3cr3t\\t\"\n",
                           "api_key: \"s3cr3t\u00e9\"\n"}) {
    SCOPED_TRACE(yaml);
    auto got = Parse(yaml);
    ASSERT_FALSE(got.has_value());
    // The searched word has six characters, so even a value cut to seven, as other messages show
    // it, would be caught.
    EXPECT_EQ(got.error().message().find("s3cr3t"), std::string::npos) << got.error().message();
  }
}

TEST(ConfigLoad, ReadsFileAndMarketplace) {
  testing::TempDir dir;
  auto path =
      dir.write("config/config.yaml", "port: 8080\nquery_index: 2\nmarketplace:\n  sso_host: sso.test\n").string();

  // Load hands back the core record alone, as a shared pointer inside the result. That is why it
  // takes both * and -> to reach a field.
  auto cfg = Load(path);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ((*cfg)->Port, "8080");
  EXPECT_EQ((*cfg)->QueryIndex, 2);

  // LoadAll reads the same file but keeps the settings beside the record, here the marketplace
  // hosts.
  auto both = LoadAll(path);
  ASSERT_TRUE(both.has_value()) << both.error().message();
  EXPECT_EQ(both->marketplace.ssoHost, "sso.test");
}

TEST(ConfigLoad, RejectsWhatParseRejects) {
  testing::TempDir dir;
  // The fault lies in a part that Load does not hand back, yet the file must be refused as a
  // whole.
  auto path = dir.write("config.yaml", "port: 1\nmarketplace: [a]\n").string();
  auto cfg = Load(path);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_NE(cfg.error().message().find("yaml: line 2: "), std::string::npos) << cfg.error().message();
}

TEST(ConfigLoad, ReadingErrorsCarryPathAndCause) {
  testing::TempDir dir;
  // Makes a regular file stand where the third case needs a folder, which gives "not a directory"
  // instead of "no such file".
  dir.write("sub/present.yaml", "port: 1\n");
  struct Case {
    std::string path;
    std::string want;
  };
  // The first two cases differ in whether the folder exists but give the same cause. The last one
  // names a folder, and its wanted text leaves out the word before the path; the test on regular
  // files checks that message in full.
  const std::vector<Case> cases = {
      {dir.str() + "/config.yaml", "open " + dir.str() + "/config.yaml: no such file or directory"},
      {dir.str() + "/missing/config.yaml", "open " + dir.str() + "/missing/config.yaml: no such file or directory"},
      {dir.str() + "/sub/present.yaml/x", "open " + dir.str() + "/sub/present.yaml/x: not a directory"},
      {dir.str() + "/sub", dir.str() + "/sub: is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto cfg = Load(c.path);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_NE(cfg.error().message().find(c.want), std::string::npos) << cfg.error().message();
  }
}

// Load on another thread, given a few seconds: a read that blocks or never ends stops the test run
// with a failure rather than hanging it (or filling the memory).
Result<std::shared_ptr<const Config>> loadWithin(const std::string& path, std::chrono::seconds limit) {
  // The async policy forces a real thread. A deferred task would never become ready while waiting,
  // and the time limit would look exceeded at once. The path is captured by copy, so the thread
  // does not depend on the caller's string.
  auto loading = std::async(std::launch::async, [path] { return Load(path); });
  if (loading.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "Load(" << path << ") still running after " << limit.count() << " s";
    // Needed because _Exit does not flush the streams, and the failure just reported could be
    // lost.
    std::fflush(nullptr);
    // Returning is not an option: the future from std::async waits for its thread when destroyed,
    // so a Load that never ends would hang the test after all. _Exit ends the process without
    // running destructors.
    std::_Exit(1);
  }
  return loading.get();
}

// A path that is not a plain settings file (a pipe that never gets a writer, a link to a device
// that never ends, a folder) or a file too large to be one is refused at once, naming the reason.
TEST(ConfigLoad, OnlyARegularFileOfAtMost1MiBIsRead) {
  testing::TempDir dir;
  // Opening a pipe for reading normally waits until someone opens it for writing, and nobody does
  // here.
  const std::string fifo = dir.str() + "/fifo.yaml";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = dir.str() + "/zero.yaml";
  // Reached through a link, so the type must be that of the target: the message has to say
  // character device. Reading it would give zero bytes without end.
  std::filesystem::create_symlink("/dev/zero", zero);
  const std::string folder = dir.str() + "/folder.yaml";
  std::filesystem::create_directory(folder);
  // A comment fills a file up to the limit; one byte more is over it.
  const std::string head = "port: \"7\"\n#";
  const size_t limit = 1024 * 1024;
  // 11 bytes of head, 1048564 of filling and the final line break make exactly 1048576, which is 1
  // MiB and still allowed.
  const std::string atLimit = dir.write("at-limit.yaml", head + std::string(limit - head.size() - 1, 'x') + "\n").string();
  // One more byte of filling gives 1048577, the smallest size that must be refused.
  const std::string over = dir.write("over.yaml", head + std::string(limit - head.size(), 'x') + "\n").string();

  struct Case {
    std::string path;
    std::string want;  // empty: loads
  };
  // The file at the limit comes last and has no wanted error: it shows that the limit itself is
  // included.
  const std::vector<Case> cases = {
      {fifo, "read " + fifo + ": is a named pipe, not a regular file"},
      {zero, "read " + zero + ": is a character device, not a regular file"},
      {folder, "read " + folder + ": is a directory, not a regular file"},
      {over, "read " + over + ": larger than 1 MiB"},
      {atLimit, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Three seconds is ample for a refusal or for reading 1 MiB, so running out of time means that
    // the read blocks or never ends.
    auto cfg = loadWithin(c.path, std::chrono::seconds(3));
    if (c.want.empty()) {
      ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
      // Shows that the settings before the long comment were really read.
      EXPECT_EQ((*cfg)->Port, "7");
    } else {
      ASSERT_FALSE(cfg.has_value());
      // Compared in full, since the reason after the path is what tells the user which kind of
      // file was given.
      EXPECT_EQ(cfg.error().message(), c.want);
    }
  }
}

TEST(ConfigLoad, UnreadableFile) {
  // Permission bits do not stop root from opening a file, so the load would succeed and the test
  // would fail for no fault in the code.
  if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
  testing::TempDir dir;
  auto path = dir.write("config.yaml", "port: 1\n");
  // Takes away every permission, the owner's too, so opening the file fails for the user running
  // the test.
  std::filesystem::permissions(path, std::filesystem::perms::none);
  auto cfg = Load(path.string());
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message(), "open " + path.string() + ": permission denied");
}

TEST(ConfigLoad, ExampleFileLoads) {
  // The example ships beside the sources; a typo there would greet every new install.
  auto example = std::filesystem::path(testing::sourceDir()) / "config/config.example.yaml";
  auto got = LoadAll(example.string());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The values the example sets: port 8080, interval 60, rate limit 3 and query index 1, the rest
  // left at zero. Changing one of these in the example means changing it here as well.
  expectSameConfig(*got->config, {"8080", 60, 3, "", 0, 0, 0, 0, 1});
  // The example must not point a new install at other hosts than the built-in ones.
  EXPECT_EQ(got->marketplace.searchHost, MarketplaceEndpoints{}.searchHost);
  // The access keys are shown there commented out: a new install is as open as before.
  EXPECT_EQ(got->access.bindAddress, "");
  // No value at all, not an empty list: the key has to be absent from the example as shipped.
  EXPECT_EQ(got->access.allowedOrigins, std::nullopt);
  EXPECT_EQ(got->access.apiKey, "");
}

TEST(ConfigLoad, ExampleAccessKeysLoadOnceUncommented) {
  // A seller turns them on by deleting the "# "; the file must then still load.
  auto example = std::filesystem::path(testing::sourceDir()) / "config/config.example.yaml";
  // Works on the text of the file rather than on loaded settings, because the keys in question are
  // still comments.
  std::string text = testing::readFile(example);
  // The heading marks where the section begins. Rewording it in the example makes the next check
  // fail, so the two have to change together.
  const size_t section = text.find("# Who may reach the API");
  ASSERT_NE(section, std::string::npos);
  // Everything before the section is taken over unchanged, so commented lines there stay comments.
  std::string uncommented = text.substr(0, section);
  std::istringstream lines(text.substr(section));
  for (std::string line; std::getline(lines, line);) {
    // Only the key lines and the list items lose their first two characters; explaining comments
    // in the section stay as they are. For an item, "#   - x" becomes "  - x", which leaves it
    // indented below allowed_origins.
    if (line.starts_with("# bind_address:") || line.starts_with("# allowed_origins:") ||
        line.starts_with("#   - ") || line.starts_with("# api_key:"))
      line.erase(0, 2);
    // getline drops the line break, so it is put back; without it the lines would run together.
    uncommented += line + "\n";
  }
  auto got = Parse(uncommented);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->access.bindAddress, "127.0.0.1");
  EXPECT_TRUE(got->access.loopbackOnly);
  // Checked with ASSERT first, because the next line looks inside the optional.
  ASSERT_TRUE(got->access.allowedOrigins.has_value());
  EXPECT_FALSE(got->access.allowedOrigins->empty());
  EXPECT_FALSE(got->access.apiKey.empty());
}

TEST(ConfigGlobal, ReadersSeeWholeRecordsWhileWriterSwaps) {
  // The record is shared by the whole process, so the one in place before the test is kept and put
  // back at the end.
  const auto saved = GetGlobal();
  // Two separate objects, so the reader can tell them by address alone. They are const: readers
  // share them while the writer swaps the pointer, and nobody changes a record once it is stored.
  const auto a = std::make_shared<const Config>(withPort("a"));
  const auto b = std::make_shared<const Config>(withPort("b"));
  // Must come before the reader starts; otherwise the reader could still meet the earlier record
  // and count it as foreign.
  SetGlobal(a);
  EXPECT_EQ(GetGlobal(), a);  // the stored pointer itself, not a copy

  // Both are atomic because the two threads use them at the same time without a lock.
  std::atomic<bool> stop{false};
  std::atomic<int> foreign{0};
  std::thread reader([&] {
    while (!stop.load()) {
      auto cur = GetGlobal();
      // Anything other than one of the two stored pointers would mean that a read met a half-done
      // swap. Counting gives one clear failure at the end instead of one per pass of the loop.
      if (cur != a && cur != b) foreign.fetch_add(1);
    }
  });
  // Alternates between the two records, b on even passes and a on odd ones, so each pass replaces
  // the record with the other one.
  for (int i = 0; i < 2000; ++i) SetGlobal(i % 2 ? a : b);
  stop.store(true);
  // The reader must have finished before its count is read and before the earlier record is put
  // back; that record would count as foreign too.
  reader.join();
  EXPECT_EQ(foreign.load(), 0);

  // Tests that run later in the same process find the record that was there before.
  SetGlobal(saved);
}

}  // namespace
}  // namespace pricing::config
