/*
 * Turns address text into bytes and classifies the result. parseIpAddress tries the IPv4 reader
 * first, then the IPv6 one, which splits the text at "::" and reads each side as groups. The
 * readers are strict: the whole text must match, so a port, brackets or stray spaces make it fail.
 * loopback and unspecified then look only at the stored bytes and the v6 flag.
 */
#include "config/ip_address.hpp"

#include <algorithm>
#include <vector>

namespace pricing::config {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four decimal parts of 0 to 255; a part with a leading zero is refused, as inet_pton does, since
// some readers take it for octal.
bool parseV4(std::string_view s, uint8_t* out) {
  int part = 0;
  // Running up to and including s.size() gives a trailing dot an empty last part, so "1.2.3.4." is
  // refused.
  for (size_t i = 0; i <= s.size(); ++part) {
    size_t end = s.find('.', i);
    if (end == std::string_view::npos) end = s.size();
    std::string_view digits = s.substr(i, end - i);
    // The part == 4 test comes before the write to out, which may have room for only four bytes.
    if (part == 4 || digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return false;
    int v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    out[part] = static_cast<uint8_t>(v);
    i = end + 1;
  }
  return part == 4;
}

// Colon-separated groups of one to four hex digits, the last of which may be an IPv4 address
// (when allowed). Appends 2 bytes per group, 4 for the IPv4 tail.
bool parseGroups(std::string_view s, bool v4TailAllowed, std::vector<uint8_t>& out) {
  // One side of "::" may be empty, as in "::1"; without "::" the caller's 16-byte check refuses
  // empty text.
  if (s.empty()) return true;
  size_t i = 0;
  for (;;) {
    size_t end = s.find(':', i);
    std::string_view group = s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (end == std::string_view::npos && v4TailAllowed && group.find('.') != std::string_view::npos) {
      uint8_t v4[4];
      if (!parseV4(group, v4)) return false;
      out.insert(out.end(), v4, v4 + 4);
      return true;
    }
    if (group.empty() || group.size() > 4) return false;
    unsigned v = 0;
    for (char c : group) {
      int d = hexDigit(c);
      if (d < 0) return false;
      v = v * 16 + static_cast<unsigned>(d);
    }
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v & 0xff));
    if (end == std::string_view::npos) return true;
    i = end + 1;
  }
}

bool parseV6(std::string_view s, uint8_t* out) {
  std::vector<uint8_t> head, tail;
  size_t gap = s.find("::");
  if (gap == std::string_view::npos) {
    if (!parseGroups(s, true, head) || head.size() != 16) return false;
    std::copy(head.begin(), head.end(), out);
    return true;
  }
  // "::" stands for one or more groups of zeros, and only once.
  std::string_view before = s.substr(0, gap), after = s.substr(gap + 2);
  if (after.find("::") != std::string_view::npos) return false;
  if (!parseGroups(before, false, head) || !parseGroups(after, true, tail)) return false;
  // At most 14 bytes, so "::" covers at least one two-byte group.
  if (head.size() + tail.size() > 14) return false;
  std::fill(out, out + 16, uint8_t{0});
  std::copy(head.begin(), head.end(), out);
  // The tail is aligned to the end: "fe80::2" gives fe 80, twelve zeros, then 00 02.
  std::copy(tail.begin(), tail.end(), out + 16 - tail.size());
  return true;
}

}  // namespace

bool IpAddress::loopback() const {
  if (!v6) return bytes[0] == 127;
  const bool zeroTen = std::all_of(bytes.begin(), bytes.begin() + 10, [](uint8_t b) { return b == 0; });
  if (zeroTen && bytes[10] == 0 && bytes[11] == 0 && bytes[12] == 0 && bytes[13] == 0 && bytes[14] == 0)
    return bytes[15] == 1;
  return zeroTen && bytes[10] == 0xff && bytes[11] == 0xff && bytes[12] == 127;
}

bool IpAddress::unspecified() const {
  return std::all_of(bytes.begin(), bytes.begin() + (v6 ? 16 : 4), [](uint8_t b) { return b == 0; });
}

std::optional<IpAddress> parseIpAddress(std::string_view text) {
  IpAddress a;
  if (parseV4(text, a.bytes.data())) return a;
  // A failed IPv4 attempt may leave bytes behind, as "1.2.3" does; parseV6 overwrites all 16 when
  // it succeeds.
  a.v6 = true;
  if (parseV6(text, a.bytes.data())) return a;
  return std::nullopt;
}

}  // namespace pricing::config
