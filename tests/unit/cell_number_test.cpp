#include "sheet/cell_number.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pricing::sheet {
namespace {

// The numbers a spreadsheet writes into a CSV cell, and texts that only look like one.
TEST(CellNumber, NumbersAsSpreadsheetsWriteThem) {
  struct Case {
    const char* text;
    std::optional<double> number;
    std::optional<int64_t> whole;
  };
  const Case cases[] = {
      {"12", 12, 12},
      {"12.5", 12.5, std::nullopt},
      {"12.50", 12.5, std::nullopt},
      {"12.00", 12, 12},
      {"0.1", 0.1, std::nullopt},
      {"-3", -3, -3},
      {"+3", 3, 3},
      {" 9.9 ", 9.9, std::nullopt},
      {"1,234.50", 1234.5, std::nullopt},
      {"1,000", 1000, 1000},
      {"12,345,678", 12345678, 12345678},
      {"1.5E+3", 1500, 1500},
      {"2e-1", 0.2, std::nullopt},
      {"9787020002207", 9787020002207.0, 9787020002207},
      {"9007199254740993", 9007199254740992.0, std::nullopt},  // beyond 2^53: not exact any more
      {"", std::nullopt, std::nullopt},
      {"  ", std::nullopt, std::nullopt},
      {"abc", std::nullopt, std::nullopt},
      {"12元", std::nullopt, std::nullopt},
      {".5", std::nullopt, std::nullopt},
      {"12.", std::nullopt, std::nullopt},
      {"1,23", std::nullopt, std::nullopt},
      {"1234,567", std::nullopt, std::nullopt},
      {",123", std::nullopt, std::nullopt},
      {"1.2.3", std::nullopt, std::nullopt},
      {"inf", std::nullopt, std::nullopt},
      {"nan", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"1e999", std::nullopt, std::nullopt},
      {"--1", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cellNumber(c.text), c.number);
    EXPECT_EQ(cellWholeNumber(c.text), c.whole);
  }
}

// The form a long number takes once a spreadsheet took it for one, and forms that are not it.
TEST(CellNumber, ScientificFormOfALongNumber) {
  struct Case {
    const char* text;
    bool scientific;
  };
  const Case cases[] = {
      {"9.78702E+12", true}, {"9.78702e+12", true}, {"1E+15", true},           {" 9.78702E+12 ", true},
      {"9787020002207", false}, {"1.5E-3", false},  {"ISBN9.7E+12", false},    {"9.78702E+", false},
      {"9.78702E12", false},   {"", false},         {"E+12", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isScientificNumber(c.text), c.scientific) << c.text;
}

}  // namespace
}  // namespace pricing::sheet
