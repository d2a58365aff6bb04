/*
 * Checks the exact bytes CsvWriter appends to a caller's string. The first two tests run tables of
 * single fields, one for text (quoting, formula guarding, repair of bad UTF-8) and one for
 * optional amounts. The last chains several fields through one writer, since separators depend on
 * what that writer wrote before.
 */
#include "net/csv_writer.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace pricing::net {
namespace {

struct TextCase {
  const char* name;
  std::string value;
  std::string written;
};

TEST(CsvWriter, TextIsQuotedWhenItMustBeAndGuardedWhenItLooksLikeAFormula) {
  // Guarding and quoting are independent: +1 gains only an apostrophe, while =1,2 gains one and is
  // then quoted for its comma, so the apostrophe sits inside the quotes. Each invalid byte becomes
  // its own U+FFFD, two for the cut-off \xe7\xba. The literals are split before b because a hex
  // escape would take it as another digit.
  const TextCase cases[] = {
      {"plain", "红楼梦", "红楼梦"},
      {"empty", "", ""},
      {"comma", "红楼梦,上册", "\"红楼梦,上册\""},
      {"quotes doubled", "曹\"雪\"芹", "\"曹\"\"雪\"\"芹\""},
      {"line feed", "a\nb", "\"a\nb\""},
      {"carriage return inside", "a\rb", "\"a\rb\""},
      {"CRLF", "a\r\nb", "\"a\r\nb\""},
      {"blank and tab inside stay bare", "a b\tc", "a b\tc"},
      {"a quote alone", "\"", "\"\"\"\""},
      {"formula", "=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {"plus", "+1", "'+1"},
      {"minus", "-2+3", "'-2+3"},
      {"at", "@SUM(A1)", "'@SUM(A1)"},
      {"tab first", "\t=1", "'\t=1"},
      {"carriage return first", "\r=1", "\"'\r=1\""},
      {"formula with a comma", "=1,2", "\"'=1,2\""},
      {"sign later is text", "1-2", "1-2"},
      {"not UTF-8", std::string("a\xff") + "b\xe7\xba", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    // A new writer per case, so no separator precedes the field.
    CsvWriter(out).text(c.value);
    EXPECT_EQ(out, c.written);
  }
}

// Amounts are written as the JSON answers write them, and only text is guarded: a negative amount
// stays a number.
TEST(CsvWriter, AmountsAsTheJsonAnswersWriteThemAndEmptyWithoutOne) {
  struct Case {
    std::optional<double> value;
    const char* written;
  };
  // Infinity and NaN have no JSON number, so they leave the field empty like an absent amount.
  const Case cases[] = {
      {std::nullopt, ""},
      {25.8, "25.8"},
      {6, "6"},
      {-1.5, "-1.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {123456789012345678901.0, "123456789012345680000"},
      {std::numeric_limits<double>::infinity(), ""},
      {std::numeric_limits<double>::quiet_NaN(), ""},
  };
  for (const auto& c : cases) {
    std::string out;
    CsvWriter(out).amount(c.value);
    EXPECT_EQ(out, c.written) << (c.value ? std::to_string(*c.value) : "absent");
  }
}

TEST(CsvWriter, FieldsAreSeparatedByCommasAndLinesEndWithCrlf) {
  // The x already there must survive and draw no comma before the first field.
  std::string out = "x";
  CsvWriter w(out);
  w.integer(-7).text("a,b").amount(std::nullopt).text("").endLine();
  w.integer(2).endLine();
  // The absent amount and the empty text still count as fields, hence the two commas before the
  // first CRLF.
  EXPECT_EQ(out, "x-7,\"a,b\",,\r\n2\r\n");
}

}  // namespace
}  // namespace pricing::net
