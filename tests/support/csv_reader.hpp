#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pricing::testing {

using CsvRows = std::vector<std::vector<std::string>>;

// Reads CSV strictly by RFC 4180: lines end with CRLF (the last one too), a quoted field may hold
// anything with its quotes doubled, a bare field no quote, CR or LF. nullopt for any other text.
std::optional<CsvRows> parseCsv(std::string_view text);

}  // namespace pricing::testing
