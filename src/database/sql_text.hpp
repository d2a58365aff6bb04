#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pricing::database {

// A text of SQL joined at compile time from fixed pieces of ours (never outside input), so that a
// piece written once (a condition, say) can go into scripts, triggers and statements alike while
// each of them stays one constant, NUL-terminated text. `a + b` joins two of them, or one and a
// string literal; a std::string on the left takes one at run time.
template <std::size_t N>
struct SqlText {
  char text[N + 1] = {};

  constexpr SqlText() = default;
  constexpr SqlText(const char (&s)[N + 1]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr const char* c_str() const { return text; }
  constexpr std::string_view view() const { return {text, N}; }
};
template <std::size_t M>
SqlText(const char (&)[M]) -> SqlText<M - 1>;

template <std::size_t A, std::size_t B>
constexpr SqlText<A + B> operator+(const SqlText<A>& a, const SqlText<B>& b) {
  SqlText<A + B> joined;
  for (std::size_t i = 0; i < A; ++i) joined.text[i] = a.text[i];
  for (std::size_t i = 0; i < B; ++i) joined.text[A + i] = b.text[i];
  return joined;
}
template <std::size_t A, std::size_t M>
constexpr SqlText<A + M - 1> operator+(const SqlText<A>& a, const char (&b)[M]) {
  return a + SqlText<M - 1>(b);
}
template <std::size_t M, std::size_t B>
constexpr SqlText<M - 1 + B> operator+(const char (&a)[M], const SqlText<B>& b) {
  return SqlText<M - 1>(a) + b;
}
template <std::size_t N>
std::string operator+(std::string a, const SqlText<N>& b) {
  return a.append(b.view());
}

}  // namespace pricing::database
