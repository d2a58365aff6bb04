#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "common/thread_annotations.hpp"

namespace pricing::net {

// The newest log entries in memory, for the API to serve while the log window scrolls on: a fixed
// number of them, each with a sequence number that only grows (1, 2, ...), so a reader that
// remembers the last number it saw can ask for what came after it.
class LogRing {
 public:
  struct Entry {
    uint64_t seq = 0;
    std::string at;    // when the entry arrived: UTC, "2026-12-17T08:30:00.123Z"
    std::string text;  // the message, without the log's time prefix and line feed
  };

  // A message longer than this is kept cut (at a character boundary) with "…" after it: the ring
  // serves the recent log, and a full entry stays in the log window.
  static constexpr size_t kTextLimit = 4096;

  explicit LogRing(size_t capacity = 5000) : capacity_(capacity) {}

  // One entry as the logger hands it: "YYYY/MM/DD HH:MM:SS message\n".
  void add(std::string_view entry) EXCLUDES(mu_);
  // At most limit entries with a sequence number above after, oldest first.
  std::vector<Entry> since(uint64_t after, size_t limit) const EXCLUDES(mu_);
  // The newest entry's number; 0 before the first.
  uint64_t lastSeq() const EXCLUDES(mu_);

 private:
  const size_t capacity_;
  mutable Mutex mu_;
  std::deque<Entry> entries_ GUARDED_BY(mu_);  // oldest first, numbers without gaps
  uint64_t last_ GUARDED_BY(mu_) = 0;
};

// The message of a log entry: without the "YYYY/MM/DD HH:MM:SS " prefix and the final line feed,
// cut to limit bytes at a UTF-8 character boundary with "…" after it (exposed for tests).
std::string logEntryText(std::string_view entry, size_t limit);

}  // namespace pricing::net
