#pragma once

#include <string_view>

namespace pricing {

// Whether a spreadsheet would run a cell's text as a formula: it starts with '=', '+', '-' or '@',
// or with a tab or CR, which some programs drop before they look. The CSV export writes "'" before
// such a text so that it shows as written; the CSV import takes that "'" off again.
inline bool startsFormula(std::string_view s) {
  return !s.empty() && std::string_view("=+-@\t\r").find(s.front()) != std::string_view::npos;
}

// The mark the export puts before such a text.
inline constexpr char kFormulaGuard = '\'';

}  // namespace pricing
