#include "net/logger.hpp"

#include <cstdio>
#include <ctime>

namespace pricing::net {

std::string formatLogEntry(std::string_view message, std::time_t when) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &when);
#else
  localtime_r(&when, &tm);
#endif
  char prefix[32];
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
  std::lock_guard lock(mu_);
  out_ = std::move(out);
}

void Logger::print(std::string_view message) {
  std::lock_guard lock(mu_);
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
