#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace pricing::testing {

// Collects the messages of the process-wide logger (without the date-and-time prefix and the line
// feed) while it lives; afterwards entries go to standard error again.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> messages() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> messages_;
};

}  // namespace pricing::testing
