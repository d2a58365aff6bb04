#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace pricing::testing {

// The first row of a query on a database file, opened read-only beside the running service:
// columns joined by "|", NULL written as "NULL"; empty text when there is no row.
std::string firstRow(const std::string& dbPath, const std::string& sql);
// The first column of the first row as a number (-1 when there is none).
int64_t firstNumber(const std::string& dbPath, const std::string& sql);

// Polls pred until it holds or the time is up; returns its last answer.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return pred();
}

}  // namespace pricing::testing
