#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pricing {

// Decodes the well-formed UTF-8 sequence at the start of s (shortest form, no surrogates, at most
// U+10FFFF): returns its length and sets cp, or returns 0 (cp then unspecified) when the first
// byte does not start one. s must not be empty.
inline size_t decodeUtf8(std::string_view s, char32_t& cp) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = b(0);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (b0 == 0xED) hi = 0x9F;  // UTF-16 surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong below U+10000
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < len || b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  return len;
}

// Length of the well-formed UTF-8 sequence at s[i] (i < s.size()), or 0 when none starts there.
inline size_t utf8SequenceLength(std::string_view s, size_t i) {
  char32_t cp = 0;
  return decodeUtf8(s.substr(i), cp);
}

// The offset of the first byte of s that starts no well-formed UTF-8 sequence; s.size() when s is
// UTF-8 throughout.
inline size_t invalidUtf8At(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t len = utf8SequenceLength(s, i);
    if (len == 0) return i;
    i += len;
  }
  return i;
}

// s when it is at most maxBytes long; else its first bytes, cut where a character starts, then
// "…(原文 N 字节)" with s's whole length, so that a reader knows what was left out: maxBytes in all
// (unless the mark alone is longer), so that a text cut once is left alone when cut again.
inline std::string cutText(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  const std::string mark = "…(原文 " + std::to_string(s.size()) + " 字节)";
  size_t cut = maxBytes > mark.size() ? maxBytes - mark.size() : 0;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + mark;
}

}  // namespace pricing
