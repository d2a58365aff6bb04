#include "net/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pricing::net {
namespace {

struct NumberCase {
  double value;
  const char* text;
};

TEST(JsonNumber, ShortestFormWithExponentOnlyAtTheEnds) {
  using Limits = std::numeric_limits<double>;
  const NumberCase cases[] = {
      {2, "2"},           {2.5, "2.5"},         {1e-7, "1e-7"},          {1e21, "1e+21"},
      {123456789, "123456789"}, {0.000001, "0.000001"}, {1e20, "100000000000000000000"},
      {-0.5, "-0.5"},     {0.1, "0.1"},         {12.35, "12.35"},        {1.5e-10, "1.5e-10"},
      {1.2345e25, "1.2345e+25"}, {0, "0"},      {9.9, "9.9"},            {1e-100, "1e-100"},
      // Above 2^53 the plain form is the shortest digits padded with zeros, not the double's exact
      // value (123456789012345683968 would show digits the number was never given).
      {1.5e20, "150000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {-123456789012345678901.0, "-123456789012345680000"},
      {9.999999999999999e20, "999999999999999900000"},
      {9007199254740994.0, "9007199254740994"},
      {1152921504606846976.0, "1152921504606847000"},
      // Whole numbers stay plain, without a fraction, up to the exponent threshold.
      {100, "100"},       {1e15, "1000000000000000"}, {1e16, "10000000000000000"}, {-1e16, "-10000000000000000"},
      // The thresholds: the double just below 1e-6 and 1e21 itself switch to the exponent form.
      {std::nextafter(1e-6, 0.0), "9.999999999999997e-7"},
      {1e-6, "0.000001"},  {-1e-6, "-0.000001"}, {1.25e-6, "0.00000125"}, {-1e-7, "-1e-7"},
      {-1e21, "-1e+21"},   {1e22, "1e+22"},
      {0.1 + 0.2, "0.30000000000000004"},
      // The ends of the double range, and negative zero, which keeps its sign.
      {Limits::max(), "1.7976931348623157e+308"},
      {-Limits::max(), "-1.7976931348623157e+308"},
      {Limits::min(), "2.2250738585072014e-308"},
      {Limits::denorm_min(), "5e-324"},
      {-Limits::denorm_min(), "-5e-324"},
      {-0.0, "-0"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonNumber(c.value).value_or("<none>"), c.text) << c.text;
  EXPECT_FALSE(jsonNumber(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(jsonNumber(INFINITY));
}

struct StringCase {
  std::string in;
  const char* out;
};

TEST(JsonString, EscapesByTheReplyRules) {
  const StringCase cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"<a href='x'>&</a>", "\"\\u003ca href='x'\\u003e\\u0026\\u003c/a\\u003e\""},
      {"line\nfeed\ttab\r", "\"line\\nfeed\\ttab\\r\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\x1f\x7f", "\"\\u001f\x7f\""},
      {"书名 中文", "\"书名 中文\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", "\"\\u2028|\\u2029\""},
      {"bad\xff byte", "\"bad\\ufffd byte\""},
      {"\xe4\xb8", "\"\\ufffd\\ufffd\""},              // truncated sequence: one replacement per byte
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},              // overlong
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},   // surrogate half
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},    // emoji stays
  };
  for (const auto& c : cases) EXPECT_EQ(jsonQuote(c.in), c.out) << c.in;
}

TEST(JsonWriter, MembersInOrderAndNonFiniteRecorded) {
  JsonWriter w;
  w.beginObject().key("code").integer(200).key("data").beginArray().integer(1).null().boolean(false).endArray();
  w.key("message").string("ok").endObject();
  EXPECT_EQ(w.text(), "{\"code\":200,\"data\":[1,null,false],\"message\":\"ok\"}");
  EXPECT_FALSE(w.failed());

  JsonWriter bad;
  bad.beginObject().key("x").number(-INFINITY).endObject();
  EXPECT_TRUE(bad.failed());
  EXPECT_EQ(bad.error(), "json: unsupported value: -Inf");
}

}  // namespace
}  // namespace pricing::net
