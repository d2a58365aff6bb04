/*
 * Tests the function that prepares an outside value for a log entry: control characters become
 * visible escapes, other bytes pass unchanged, and a long result is cut and marked with the
 * value's full length. One table gives exact results, a sweep over byte values looks for controls
 * that slipped through, and the last test works at the edges of the 64 KiB limit. The sweep also
 * passes its result to the entry formatter to prove that it stays one entry.
 */
#include "net/logger.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pricing::net {
namespace {

using namespace std::string_literals;

// The number is the byte length of the original value, not of its escaped form, and the marker
// itself does not count towards the limit.
std::string marker(size_t fullLength) { return "…(共 " + std::to_string(fullLength) + " 字节)"; }
std::string as(size_t n) { return std::string(n, 'a'); }

struct SafeCase {
  const char* name;
  std::string value;
  std::string logged;
};

TEST(LogSafe, EscapesControlsAndKeepsEverythingElse) {
  const SafeCase cases[] = {
      {"plain form body", "isbn=9787&book_name=%E4%B9%A6+%3Cx%3E", "isbn=9787&book_name=%E4%B9%A6+%3Cx%3E"},
      {"chinese", "书名：呐喊 作者：鲁迅 ¥12.50", "书名：呐喊 作者：鲁迅 ¥12.50"},
      {"no-break space is text, not C1", "a\xc2\xa0" "b", "a\xc2\xa0" "b"},
      {"backslashes of a json answer", R"({"msg":"\u4e66\/\"x\"\\n"})", R"({"msg":"\u4e66\/\"x\"\\n"})"},
      {"invalid utf-8 kept", "\xff\xfe|\x80|\xc0\xaf|\xe4\xb9|\xed\xa0\x80|\xf5\x80\x80\x80|\xc2",
       "\xff\xfe|\x80|\xc0\xaf|\xe4\xb9|\xed\xa0\x80|\xf5\x80\x80\x80|\xc2"},
      {"empty", "", ""},
      {"forged entry", "x\n2026/12/17 10:00:01 FORGED", R"(x\n2026/12/17 10:00:01 FORGED)"},
      {"cr", "a\rb", R"(a\rb)"},
      {"crlf", "a\r\nb", R"(a\r\nb)"},
      {"tab", "a\tb", R"(a\tb)"},
      {"clear screen", "\x1b[2J\x1b[H", R"(\x1b[2J\x1b[H)"},
      {"title change", "\x1b]0;title\x07", R"(\x1b]0;title\x07)"},
      {"nul", "a\0b"s, R"(a\x00b)"},
      {"del", "a\x7f" "b", R"(a\x7fb)"},
      {"other c0", "\x01\x08\x0b\x0c\x1f", R"(\x01\x08\x0b\x0c\x1f)"},
      {"c1 csi and nel", "\xc2\x9b" "2J\xc2\x85", R"(\xc2\x9b2J\xc2\x85)"},
      {"control between chinese", "书\n名", R"(书\n名)"},
  };
  for (const auto& c : cases) EXPECT_EQ(logSafe(c.value), c.logged) << c.name;
}

TEST(LogSafe, NoByteValueSurvivesAsAControl) {
  std::string every;
  for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
  // The controls U+0080 to U+009F are written in UTF-8 as 0xc2 followed by 0x80 to 0x9f, so a
  // sweep of single bytes alone would not produce them all.
  for (int b = 0; b < 256; ++b) every += "\xc2"s + static_cast<char>(b);
  std::string logged = logSafe(every);
  for (size_t i = 0; i < logged.size(); ++i) {
    auto c = static_cast<unsigned char>(logged[i]);
    ASSERT_FALSE(c < 0x20 || c == 0x7f) << "raw control at " << i;
    // A byte from 0x80 to 0x9f is a control only after 0xc2; elsewhere it may be part of a
    // character or an invalid byte that is kept.
    if (c == 0xc2 && i + 1 < logged.size()) {
      auto next = static_cast<unsigned char>(logged[i + 1]);
      ASSERT_FALSE(next >= 0x80 && next <= 0x9f) << "raw C1 at " << i;
    }
  }
  std::string entry = formatLogEntry("收到原始请求 Body: [" + logged + "]", 0);
  // The first line feed found is also the last byte, so the value added none of its own.
  EXPECT_EQ(entry.find('\n'), entry.size() - 1);
}

TEST(LogSafe, CutsTheLoggedFormAtTheLimitOnAWholeCharacter) {
  constexpr size_t kLimit = 64 * 1024;
  // Ties the cases below to the real constant: a changed limit stops the build here instead of
  // failing them one by one.
  static_assert(kLogValueLimit == kLimit);
  const std::string shu = "书";   // three bytes
  const std::string face = "😀";  // four bytes
  // Characters and escapes are kept whole or dropped whole. With 65534 letters and a three-byte
  // character the result would be 65537 bytes, one over, so the character goes and the marker says
  // 65537. An escape can cause a cut although the value is below the limit: 65533 letters and \x1b
  // are 65534 bytes, but the four-byte escape would end at 65537.
  const SafeCase cases[] = {
      {"exactly the limit", as(kLimit), as(kLimit)},
      {"one byte over", as(kLimit + 1), as(kLimit) + marker(kLimit + 1)},
      {"a mebibyte", as(1 << 20), as(kLimit) + marker(1 << 20)},
      {"three-byte char ends at the limit", as(kLimit - 3) + shu, as(kLimit - 3) + shu},
      {"three-byte char straddles the limit", as(kLimit - 2) + shu, as(kLimit - 2) + marker(kLimit + 1)},
      {"three-byte char starts at the last byte", as(kLimit - 1) + shu, as(kLimit - 1) + marker(kLimit + 2)},
      {"four-byte char straddles the limit", as(kLimit - 3) + face, as(kLimit - 3) + marker(kLimit + 1)},
      {"escape ends at the limit", as(kLimit - 2) + "\n", as(kLimit - 2) + R"(\n)"},
      {"escape would pass the limit", as(kLimit - 1) + "\n", as(kLimit - 1) + marker(kLimit)},
      {"hex escape would pass the limit", as(kLimit - 3) + "\x1b", as(kLimit - 3) + marker(kLimit - 2)},
  };
  for (const auto& c : cases) {
    std::string logged = logSafe(c.value);
    EXPECT_EQ(logged.size(), c.logged.size()) << c.name;
    // Compared as a condition so that a failure prints the last 40 bytes and not two 64 KiB
    // strings.
    EXPECT_TRUE(logged == c.logged) << c.name << ": ends with " << logged.substr(logged.size() - 40);
  }

  // Escapes count towards the limit, so a value of controls cannot log four times its size.
  std::string feeds = logSafe(std::string(1 << 20, '\n'));
  // Each line feed becomes two bytes, so 32768 of them fill the 65536 allowed.
  std::string halfFull;
  for (size_t i = 0; i < kLimit / 2; ++i) halfFull += R"(\n)";
  EXPECT_TRUE(feeds == halfFull + marker(1 << 20)) << feeds.size();
}

}  // namespace
}  // namespace pricing::net
