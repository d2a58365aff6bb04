#pragma once

#include <string>
#include <string_view>

namespace pricing {

// What quoted() writes for a control byte other than \n, \r and \t (those three always by name).
enum class OtherControls {
  hexEscaped,  // "\xNN" (lower-case), DEL included: the text stays on one line with no raw control byte
  // As it is: the settings file's errors have always reached start-up's message and the
  // price-settings reply that way, and those texts stay byte for byte.
  kept,
};

// s in double quotes, in the style of Go's %q, as the error texts show URLs, header names and
// setting keys and values: '"' and '\' escaped, \n \r \t by name, the other control bytes as
// `controls` says, every other byte (UTF-8 or not) as it is.
std::string quoted(std::string_view s, OtherControls controls = OtherControls::hexEscaped);

}  // namespace pricing
