#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pricing::sheet {

// A number as a spreadsheet program writes it into a cell's text: "12", "12.5", "12.50", "-3",
// "+3", "0.5", "1,234.50" (thousands grouped by commas, in threes), "1.5E+3"; blanks at either end
// are allowed. nullopt for anything else: an empty text, words, "inf", "nan", ".5", "12.", a
// comma out of place, a number beyond the double range.
std::optional<double> cellNumber(std::string_view text);

// A whole number in that form ("3", "3.0", "3.00", "1,000"): nullopt for one with a fraction
// ("3.5") or beyond what a double holds exactly (2^53).
std::optional<int64_t> cellWholeNumber(std::string_view text);

// Whether a text is a long number as a spreadsheet shows it once it took it for a number:
// "9.78702E+12" for the ISBN 9787020002207. Saved that way, the digits past the sixth are gone.
bool isScientificNumber(std::string_view text);

}  // namespace pricing::sheet
