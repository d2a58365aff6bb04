/*
 * Runs parseIpAddress over valid and malformed texts and compares it with inet_pton, which
 * supplies both the verdict and the expected bytes. A second table, with answers written by hand,
 * checks which parsed addresses count as loopback or as unspecified.
 */
#include "config/ip_address.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace pricing::config {
namespace {

// The settings accept an address exactly when the system's own reader does, and read the same
// bytes: anything else would pass the settings and then fail to bind, or the reverse.
TEST(IpAddress, AgreesWithTheSystemsReader) {
  const char* const texts[] = {
      // IPv4
      "127.0.0.1", "0.0.0.0", "255.255.255.255", "192.168.1.20", "1.2.3.4", "256.1.1.1", "1.2.3", "1.2.3.4.5",
      "1.2.3.", ".1.2.3", "01.2.3.4", "1.2.3.04", "1.2.3.0", "1..2.3", "1.2.3.4 ", " 1.2.3.4", "1.2.3.-4", "0x7f.0.0.1",
      "1.2.3.1000", "127.1", "2130706433", "",
      // IPv6
      "::", "::1", "1::", "::ffff:127.0.0.1", "::127.0.0.1", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8",
      "1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5::1.2.3.4", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7", "1::2::3", ":::",
      ":1::", "1:::2", "1::2:", ":1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8:", "1:2:3:4::5:6:7:8", "FE80::AbCd", "fe80::1%eth0",
      "[::1]", "12345::", "0001:0002::", "g::", "::1.2.3", "::1.2.3.4.5", "::01.2.3.4", "1.2.3.4::", "::1.2.3.4:5",
      "1:2:3:4:5:6:7:1.2.3.4", "::ffff:256.1.1.1", "::1 ", "1:2:3:4:5:6:7:8::"};
  for (const char* text : texts) {
    SCOPED_TRACE(std::string("\"") + text + "\"");
    unsigned char want[16] = {};
    bool v4 = inet_pton(AF_INET, text, want) == 1;
    // IPv6 is tried only after IPv4 has failed, so at most one flag is set and v6 alone tells the
    // family of an accepted text.
    bool v6 = !v4 && inet_pton(AF_INET6, text, want) == 1;
    auto got = parseIpAddress(text);
    ASSERT_EQ(got.has_value(), v4 || v6);
    if (!got) continue;
    EXPECT_EQ(got->v6, v6);
    EXPECT_EQ(std::memcmp(got->bytes.data(), want, v6 ? 16 : 4), 0);
  }
}

TEST(IpAddress, LoopbackAndEveryInterface) {
  struct Case {
    const char* text;
    bool loopback;
    bool unspecified;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false},      {"127.255.255.254", true, false}, {"126.0.0.1", false, false},
      {"128.0.0.1", false, false},     {"0.0.0.0", false, true},         {"::1", true, false},
      {"::", false, true},             {"::2", false, false},            {"1::1", false, false},
      {"::ffff:127.0.0.1", true, false}, {"::ffff:10.0.0.1", false, false}, {"::127.0.0.1", false, false},
      {"::ffff:0.0.0.0", false, false}, {"0:0:0:0:0:0:0:1", true, false}, {"192.168.1.20", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseIpAddress(c.text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->loopback(), c.loopback);
    EXPECT_EQ(got->unspecified(), c.unspecified);
  }
}

}  // namespace
}  // namespace pricing::config
