#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pricing::config {

// An IP address as written in the settings: dotted IPv4 ("127.0.0.1") or IPv6 text ("::1",
// "fe80::2", "::ffff:127.0.0.1"), without brackets, port or zone. The grammar is the one the
// systems' inet_pton reads, so what the settings accept the socket layer accepts too.
struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // network order; IPv4 uses the first four

  // 127.0.0.0/8, ::1, or 127.0.0.0/8 mapped into IPv6.
  bool loopback() const;
  // 0.0.0.0 or ::, which stand for every interface.
  bool unspecified() const;
};

// Empty for text that is not such an address.
std::optional<IpAddress> parseIpAddress(std::string_view text);

}  // namespace pricing::config
