#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <ctime>

namespace pricing::net {

// The one process-wide logger. Each entry is "YYYY/MM/DD HH:MM:SS " (local time), the message and
// a line feed unless the message ends with one, handed to the output in a single call. The
// logger's lock is held for the whole entry, so entries never mix and the output is never called
// twice at once.
class Logger {
 public:
  using Output = std::function<void(std::string_view entry)>;

  // Until an output is set, entries go to standard error.
  void setOutput(Output out);
  void print(std::string_view message);

 private:
  std::mutex mu_;  // guards out_ and serialises entries
  Output out_;
};

Logger& logger();

// Shorthand for logger().print(message).
inline void logLine(std::string_view message) { logger().print(message); }

// The entry text for a message at the given time (exposed for tests).
std::string formatLogEntry(std::string_view message, std::time_t when);

}  // namespace pricing::net
