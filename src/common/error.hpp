#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace pricing {

// A failure as a value. The message is complete ("prefix: cause"); the cause stays attached so a
// caller can still look at what lay underneath, like a wrapped error.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // "prefix: <cause's message>", keeping the cause.
  static Error wrap(std::string_view prefix, Error cause) {
    Error e(std::string(prefix) + ": " + cause.message_);
    e.cause_ = std::make_shared<Error>(std::move(cause));
    return e;
  }

  const std::string& message() const { return message_; }
  // The wrapped error, or nullptr when this error has no cause.
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(std::string_view prefix, Error cause) {
  return std::unexpected(Error::wrap(prefix, std::move(cause)));
}

}  // namespace pricing
