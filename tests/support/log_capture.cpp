/*
 * Redirects the process-wide logger into a vector, locked because entries may arrive while
 * messages() copies it.
 */
#include "support/log_capture.hpp"

#include <algorithm>

#include "net/logger.hpp"

namespace pricing::testing {

LogCapture::LogCapture() {
  net::logger().setOutput([this](std::string_view entry) {
    // sizeof counts the terminating NUL, hence the minus one: 20 characters. Shorter entries
    // become empty.
    constexpr size_t kPrefix = sizeof "2006/01/02 15:04:05 " - 1;
    entry.remove_prefix(std::min(kPrefix, entry.size()));
    if (!entry.empty() && entry.back() == '\n') entry.remove_suffix(1);
    std::lock_guard lock(mu_);
    messages_.emplace_back(entry);
  });
}

LogCapture::~LogCapture() { net::logger().setOutput({}); }

std::vector<std::string> LogCapture::messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

}  // namespace pricing::testing
