#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "common/thread_annotations.hpp"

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
  Mutex mu_;  // also serialises entries
  Output out_ GUARDED_BY(mu_);
};

Logger& logger();

// Shorthand for logger().print(message).
inline void logLine(std::string_view message) { logger().print(message); }

// The longest logged form of one outside value, in bytes.
inline constexpr size_t kLogValueLimit = 64 * 1024;

// An outside value (a request body or field, a peer's answer or error text, a stored value that
// came from a request) as it may stand inside a log entry: it can neither begin an entry of its
// own, nor drive the terminal that shows the log, nor flood it.
// - Line feed, carriage return and tab are written "\n", "\r" and "\t"; every other C0 byte,
//   DEL and the two bytes of each UTF-8 encoded C1 control (U+0080..U+009F) as "\xNN" (lower
//   case). Everything else is kept byte for byte: UTF-8 text, stray bytes that are not UTF-8, and
//   the backslash, so a value without control characters logs exactly as it came. A literal "\n"
//   in a value therefore reads like an escaped line feed; it still cannot break the entry, and
//   doubling backslashes would garble every JSON answer and Windows path in the log.
// - A value whose logged form would pass kLogValueLimit bytes is cut before the first character
//   (or escape) that no longer fits, never inside one, and "…(共 N 字节)" follows, N being the
//   value's full length in bytes.
std::string logSafe(std::string_view value);

// The calendar time of a moment in the machine's time zone, as the log shows it.
std::tm localCalendarTime(std::time_t when);

// The entry text for a message at the given time (exposed for tests).
std::string formatLogEntry(std::string_view message, std::time_t when);

}  // namespace pricing::net
