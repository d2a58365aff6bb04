#pragma once

#include <string>
#include <string_view>

namespace pricing::net {

// s in double quotes, Go %q style as the outbound error texts show URLs and header names: '"' and
// '\' escaped, \n \r \t by name, other control bytes as \xNN, so that the text stays on one line.
std::string quoted(std::string_view s);

}  // namespace pricing::net
