#include "net/log_ring.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>


namespace pricing::net {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "YYYY/MM/DD HH:MM:SS " as formatLogEntry writes it.
bool hasTimePrefix(std::string_view entry) {
  static constexpr std::string_view kShape = "0000/00/00 00:00:00 ";
  if (entry.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == '0' ? !isDigit(entry[i]) : entry[i] != kShape[i]) return false;
  }
  return true;
}

std::string utcNow() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  char buf[80];  // room for any int the fields could hold, which the compiler cannot rule out
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

}  // namespace

std::string logEntryText(std::string_view entry, size_t limit) {
  if (hasTimePrefix(entry)) entry.remove_prefix(20);
  if (!entry.empty() && entry.back() == '\n') entry.remove_suffix(1);
  if (entry.size() <= limit) return std::string(entry);
  // Back off to the start of the character the limit falls in.
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(entry[cut]) & 0xC0) == 0x80) --cut;
  return std::string(entry.substr(0, cut)) + "…";
}

void LogRing::add(std::string_view entry) {
  Entry e{0, utcNow(), logEntryText(entry, kTextLimit)};
  MutexLock lock(mu_);
  e.seq = ++last_;
  entries_.push_back(std::move(e));
  while (entries_.size() > capacity_) entries_.pop_front();
}

std::vector<LogRing::Entry> LogRing::since(uint64_t after, size_t limit) const {
  MutexLock lock(mu_);
  std::vector<Entry> out;
  if (entries_.empty() || limit == 0) return out;
  // Numbers run without gaps, so the first wanted entry's place is known.
  const uint64_t first = entries_.front().seq;
  size_t from = after < first ? 0 : static_cast<size_t>(after - first + 1);
  for (size_t i = from; i < entries_.size() && out.size() < limit; ++i) out.push_back(entries_[i]);
  return out;
}

uint64_t LogRing::lastSeq() const {
  MutexLock lock(mu_);
  return last_;
}

}  // namespace pricing::net
