#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace pricing::service {

// SHA-256 and HMAC-SHA256 of our own: the robots' signatures need nothing more, and the Windows
// program links no crypto library.
std::array<uint8_t, 32> sha256(std::string_view data);
std::array<uint8_t, 32> hmacSha256(std::string_view key, std::string_view message);

// Standard base64 with padding ("+", "/", "=").
std::string base64(std::string_view bytes);
inline std::string base64(const std::array<uint8_t, 32>& digest) {
  return base64(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace pricing::service
