/*
 * Builds the quoted text in one pass, choosing each byte's form without looking at its neighbours.
 */
#include "common/quoting.hpp"

namespace pricing {

std::string quoted(std::string_view s, OtherControls controls) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  // Unsigned, because a negative char from a UTF-8 byte would pass the c < 0x20 test and index hex
  // out of bounds.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if ((c < 0x20 || c == 0x7f) && controls == OtherControls::hexEscaped) {
          out += "\\x";
          // High four bits first: 0x1b takes hex[1] and hex[11], giving \x1b.
          out += hex[c >> 4];
          out += hex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace pricing
