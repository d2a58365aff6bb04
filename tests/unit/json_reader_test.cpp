#include "net/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pricing::net {
namespace {

// The check without a value must say "array" exactly when the full parse gives one: the detail
// answer passes stored listings on as they are only then.
TEST(IsJsonArray, AgreesWithTheFullParse) {
  const std::string deepest = std::string(10000, '[') + std::string(10000, ']');
  const std::string tooDeep = std::string(10001, '[') + std::string(10001, ']');
  struct Case {
    std::string text;
    bool array;
  };
  const Case cases[] = {
      {"[]", true},
      {" \n[1, \"红\", {\"a\": [null, true]}] \t", true},
      {R"([{"position":1,"title":"A","price":1e400}])", false},  // a number beyond double: refused by both
      {deepest, true},
      {tooDeep, false},  // beyond the depth limit
      {"", false},
      {"not json", false},
      {"{}", false},
      {"[{}] {}", false},  // more after the value
      {"[1,]", false},
      {"[1", false},
      {"1", false},
      {"\"[]\"", false},
      {"null", false},
      {"[\"\xff\"]", false},  // not UTF-8
      {"[]\n[]", false},
      {"[]]", false},
      {"[[]", false},
      {"\t[1]\r\n", true},
      {std::string("[1]\0x", 5), true},  // the parser takes a NUL byte for the end of the input
      {std::string("[1\0]", 5), false},
      {std::string("[\"\0\"]", 5), false},
      // a byte order mark in front, and only there
      {"\xEF\xBB\xBF[1]", true},
      {"\xEF\xBB[1]", false},
      {" \xEF\xBB\xBF[1]", false},
      // strings: escapes, surrogate pairs, UTF-8 and control characters
      {R"(["\/\b\f\n\r\t\"\\"])", true},
      {R"(["\x"])", false},
      {R"(["\u12G4"])", false},
      {R"(["\ud83d\ude00"])", true},
      {R"(["\ud83d"])", false},
      {R"(["\ude00"])", false},
      {R"(["\ud83dx"])", false},
      {R"(["\ud83d\u0041"])", false},
      {"[\"\xe7\xba\xa2\xf0\x9f\x98\x80\"]", true},
      {"[\"\xc0\xaf\"]", false},            // overlong
      {"[\"\xe0\x80\xaf\"]", false},        // overlong
      {"[\"\xed\xa0\x80\"]", false},        // a surrogate written in UTF-8
      {"[\"\xf4\x90\x80\x80\"]", false},    // beyond U+10FFFF
      {"[\"\xe7\xba\"]", false},            // cut short
      {"[\"\x80\"]", false},
      {"[\"a\x01\"]", false},
      {"[\"a\x7f\"]", true},
      {"[\"a", false},
      // numbers
      {"[-0, 0.5, -1.25e+3, 1E-400, 12345678901234567890123]", true},
      {"[01]", false},
      {"[1.]", false},
      {"[.5]", false},
      {"[1e]", false},
      {"[-]", false},
      {"[+1]", false},
      {"[0x10]", false},
      {"[" + std::string(300, '9') + "]", true},
      {"[1" + std::string(400, '0') + "]", false},  // beyond double
      // objects and literals inside
      {R"([{"a":1,"b":[true,false,null],"c":{}}])", true},
      {R"([{"a" 1}])", false},
      {R"([{1:2}])", false},
      {R"([{"a":1,}])", false},
      {R"([,1])", false},
      {R"([1 2])", false},
      {"[nul]", false},
      {"[truex]", false},
  };
  for (const Case& c : cases) {
    auto parsed = parseJson(c.text);
    const bool full = parsed && parsed->kind == JsonValue::Kind::Array;
    EXPECT_EQ(full, c.array) << c.text.substr(0, 40);
    EXPECT_EQ(isJsonArray(c.text), c.array) << c.text.substr(0, 40);
  }
}

}  // namespace
}  // namespace pricing::net
