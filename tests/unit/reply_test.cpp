/*
 * Pins down how text becomes numbers and how error and configuration bodies are written, byte for
 * byte. The lenient parsers give a number for every input tried, while the strict one gives a
 * result that tests false on bad text. The tests share no state, so their order does not matter.
 */
#include "handler/reply.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pricing::handler {
namespace {

TEST(LenientNumbers, IntegersSaturateAndOddTextIsZero) {
  // Malformed text gives 0 rather than its leading digits ("12a" is not 12), while well-formed
  // text out of range clamps: one past the maximum gives the maximum.
  const std::pair<const char*, int64_t> cases[] = {
      {"2.5", 0}, {"-1", -1}, {"+3", 3}, {"", 0}, {"12a", 0}, {" 1", 0}, {"-", 0}, {"0x10", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"-99999999999999999999", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseIntLenient(text), want) << text;
}

TEST(LenientNumbers, DecimalsOverflowToInfinity) {
  // The words "nan" and "inf" give 0, and 1e-400 underflows to 0.
  const std::pair<const char*, double> cases[] = {
      {"12.5", 12.5}, {"12,5", 0}, {"abc", 0}, {"", 0}, {"-0.29", -0.29}, {"1e3", 1000}, {".5", 0.5},
      {"5.", 5},      {"1e", 0},   {"nan", 0}, {"inf", 0}, {"1e-400", 0}, {"+7", 7},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseFloatLenient(text), want) << text;
  EXPECT_EQ(parseFloatLenient("1e999"), INFINITY);
  EXPECT_EQ(parseFloatLenient("-1e999"), -INFINITY);
}

TEST(StrictId, OnlySignAndDigitsInRange) {
  EXPECT_EQ(parseIntStrict("42"), 42);
  EXPECT_EQ(parseIntStrict("-7"), -7);
  // Twenty nines are refused here, not clamped as parseIntLenient does with out-of-range digits.
  for (const char* bad : {"", "12a", "+", "1.0", "99999999999999999999", " 1"}) EXPECT_FALSE(parseIntStrict(bad)) << bad;
}

TEST(FixedErrorBody, EscapesOnlyWhatJsonNeeds) {
  net::Response res;
  writeFixedError(res, "读取配置失败: ", "yaml: line 2: \"x\" <bad>\\\n");
  EXPECT_EQ(res.body, "{\"code\":500,\"message\":\"读取配置失败: yaml: line 2: \\\"x\\\" <bad>\\\\\\n\"}");
  EXPECT_EQ(res.headers.value("Content-Type"), "application/json");
}

TEST(ConfigJson, FieldNamesInRecordOrder) {
  config::Config c;
  c.Port = "8080";
  c.TimerInterval = 60;
  c.APIRateLimit = 3;
  c.CallbackURL = "http://a/b?x=1&y=2";
  c.NewPrice = 1.5;
  c.PlaceholderDownPrice = 2;
  c.MinShippingFee = 3;
  c.MinPrice = 10;
  c.QueryIndex = 1;
  EXPECT_EQ(configJson(c).value_or(""),
            "{\"Port\":\"8080\",\"TimerInterval\":60,\"APIRateLimit\":3,\"CallbackURL\":\"http://a/b?x=1\\u0026y=2\","
            "\"NewPrice\":1.5,\"PlaceholderDownPrice\":2,\"MinShippingFee\":3,\"MinPrice\":10,\"QueryIndex\":1}");
  // JSON has no NaN, so no text is returned and the reason goes to the optional second argument.
  c.MinPrice = std::numeric_limits<double>::quiet_NaN();
  std::string error;
  EXPECT_FALSE(configJson(c, &error));
  EXPECT_EQ(error, "json: unsupported value: NaN");
}

}  // namespace
}  // namespace pricing::handler
