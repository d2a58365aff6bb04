/*
 * Stamps each message with local time and passes it on as one whole entry, either to a replaceable
 * output or, while none is set, to standard error. A message runs from print through
 * formatLogEntry to the output under a single mutex, which setOutput takes too. logSafe stands
 * apart from that path: callers apply it to an outside value before building the message, because
 * print escapes nothing itself.
 */
#include "net/logger.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace pricing::net {

namespace {

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// A UTF-8 encoded C1 control: a terminal may take it as the start of an escape sequence.
bool isC1At(std::string_view s, size_t i) {
  return static_cast<unsigned char>(s[i]) == 0xc2 && i + 1 < s.size() &&
         static_cast<unsigned char>(s[i + 1]) >= 0x80 && static_cast<unsigned char>(s[i + 1]) <= 0x9f;
}

// Length of the UTF-8 sequence at i, or 1 for ASCII and for a byte that starts no complete
// sequence (such bytes are kept one by one, as they came).
size_t sequenceAt(std::string_view s, size_t i) {
  auto lead = static_cast<unsigned char>(s[i]);
  size_t len = 1;
  if (lead >= 0xc2 && lead <= 0xdf) len = 2;
  else if (lead >= 0xe0 && lead <= 0xef) len = 3;
  else if (lead >= 0xf0 && lead <= 0xf4) len = 4;
  // A sequence cut short by the end of the value counts as single bytes. Testing this first also
  // keeps the loop below from reading past the view.
  if (i + len > s.size()) return 1;
  for (size_t k = 1; k < len; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 1;
  return len;
}

void appendEscaped(std::string& out, unsigned char c) {
  switch (c) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char esc[] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
      out.append(esc, sizeof esc);
    }
  }
}

}  // namespace

std::string logSafe(std::string_view value) {
  // Most values are short plain text and leave as they came.
  if (value.size() <= kLogValueLimit) {
    bool plain = true;
    for (size_t i = 0; i < value.size() && plain; ++i)
      plain = !isControl(static_cast<unsigned char>(value[i])) && !isC1At(value, i);
    if (plain) return std::string(value);
  }
  std::string out;
  out.reserve(std::min(value.size(), kLogValueLimit) + 32);
  std::string unit;
  for (size_t i = 0; i < value.size();) {
    size_t len = 1;
    unit.clear();
    if (isControl(static_cast<unsigned char>(value[i]))) {
      appendEscaped(unit, static_cast<unsigned char>(value[i]));
    } else if (isC1At(value, i)) {
      len = 2;
      // Both bytes are consumed together, so U+009B (c2 9b) becomes "\xc2\x9b".
      appendEscaped(unit, 0xc2);
      appendEscaped(unit, static_cast<unsigned char>(value[i + 1]));
    } else {
      len = sequenceAt(value, i);
      unit.assign(value.substr(i, len));
    }
    // The escaped size counts, not the raw one. With 65535 letters and a line feed, the value is
    // exactly 65536 bytes, but the two-byte "\n" would make 65537, so the cut falls before it. The
    // marker comes on top of the limit.
    if (out.size() + unit.size() > kLogValueLimit) {
      out += "…(共 " + std::to_string(value.size()) + " 字节)";
      break;
    }
    out += unit;
    i += len;
  }
  return out;
}

std::tm localCalendarTime(std::time_t when) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &when);
#else
  localtime_r(&when, &tm);
#endif
  return tm;
}

std::string formatLogEntry(std::string_view message, std::time_t when) {
  const std::tm tm = localCalendarTime(when);
  char prefix[32];
  // With a four-digit year the prefix is 20 bytes, the length logEntryText strips again; a change
  // of shape here must be matched there and in hasTimePrefix.
  int n = std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string entry;
  entry.reserve(static_cast<size_t>(n) + message.size() + 1);
  entry.append(prefix, static_cast<size_t>(n));
  entry.append(message);
  if (message.empty() || message.back() != '\n') entry += '\n';
  return entry;
}

void Logger::setOutput(Output out) {
  MutexLock lock(mu_);
  out_ = std::move(out);
}

void Logger::print(std::string_view message) {
  MutexLock lock(mu_);
  // The time is read under the lock, so entries are stamped in the order they reach the output.
  std::string entry = formatLogEntry(message, std::time(nullptr));
  if (out_) {
    out_(entry);
  } else {
    std::fwrite(entry.data(), 1, entry.size(), stderr);
  }
}

Logger& logger() {
  static Logger instance;
  return instance;
}

}  // namespace pricing::net
