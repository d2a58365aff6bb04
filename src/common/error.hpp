#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace pricing {

// A failure as a value. The message is complete ("prefix: cause"), like a wrapped error's text.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // "prefix: <cause's message>".
  static Error wrap(std::string_view prefix, const Error& cause) {
    return Error(std::string(prefix) + ": " + cause.message_);
  }

  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(std::string_view prefix, const Error& cause) {
  return std::unexpected(Error::wrap(prefix, cause));
}

}  // namespace pricing
