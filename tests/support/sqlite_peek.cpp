/*
 * Reads one row through a short-lived read-only connection and turns a failure to open, prepare or
 * step into empty text, which firstNumber() maps to -1.
 */
#include "support/sqlite_peek.hpp"

#include <sqlite3.h>

#include <cstdlib>

namespace pricing::testing {

std::string firstRow(const std::string& dbPath, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    // Waits up to 5 seconds for another connection's lock instead of failing at once.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) out += "|";
        const unsigned char* t = sqlite3_column_text(st, i);
        out += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

int64_t firstNumber(const std::string& dbPath, const std::string& sql) {
  std::string s = firstRow(dbPath, sql);
  // A NULL column arrives as the text "NULL", which atoll reads as 0, not -1.
  return s.empty() ? -1 : std::atoll(s.c_str());
}

}  // namespace pricing::testing
