#include "sheet/cell_number.hpp"

#include <charconv>
#include <cmath>
#include <string>

namespace pricing::sheet {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The digits from i on; false when there is none.
bool digits(std::string_view s, size_t& i) {
  const size_t start = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  return i > start;
}

// The number's text without its grouping commas, when it has the form cellNumber reads; the
// conversion itself is from_chars'.
std::optional<std::string> plainForm(std::string_view s) {
  std::string plain;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    if (s[i] == '-') plain += '-';
    ++i;
  }
  size_t start = i;
  if (!digits(s, i)) return std::nullopt;
  if (i < s.size() && s[i] == ',') {
    // Grouped: one to three digits, then each group of exactly three.
    if (i - start > 3) return std::nullopt;
    plain.append(s.substr(start, i - start));
    while (i < s.size() && s[i] == ',') {
      start = ++i;
      if (!digits(s, i) || i - start != 3) return std::nullopt;
      plain.append(s.substr(start, 3));
    }
  } else {
    plain.append(s.substr(start, i - start));
  }
  if (i < s.size() && s[i] == '.') {
    start = i++;
    if (!digits(s, i)) return std::nullopt;
    plain.append(s.substr(start, i - start));
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    start = i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits(s, i)) return std::nullopt;
    plain.append(s.substr(start, i - start));
  }
  if (i != s.size()) return std::nullopt;
  return plain;
}

}  // namespace

std::optional<double> cellNumber(std::string_view text) {
  auto plain = plainForm(trimmed(text));
  if (!plain) return std::nullopt;
  double v = 0;
  const auto r = std::from_chars(plain->data(), plain->data() + plain->size(), v);
  if (r.ec != std::errc() || r.ptr != plain->data() + plain->size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<int64_t> cellWholeNumber(std::string_view text) {
  auto v = cellNumber(text);
  constexpr double kExact = 9007199254740992.0;  // 2^53: from there on a double may have been rounded
  if (!v || std::trunc(*v) != *v || std::fabs(*v) >= kExact) return std::nullopt;
  return static_cast<int64_t>(*v);
}

bool isScientificNumber(std::string_view text) {
  std::string_view s = trimmed(text);
  size_t i = 0;
  if (!digits(s, i)) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits(s, i)) return false;
  }
  if (i + 1 >= s.size() || (s[i] != 'E' && s[i] != 'e') || s[i + 1] != '+') return false;
  i += 2;
  return digits(s, i) && i == s.size();
}

}  // namespace pricing::sheet
