// The registration insert as the benchmark references run it: the service's schema script and
// INSERT statement, with the values the wrk script posts. Shared by bench-insert-loop and
// bench-min-http, so that both time exactly the same statement.
#pragma once

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "database/schema.hpp"

namespace bench {

// The service's registration statement.
inline constexpr const char* kInsert =
    "INSERT INTO goods_pricing (isbn, book_name, author, publishing, out_id, quality, query_index, user_id, "
    "fail_count, placeholder_down_price, min_shipping_fee, min_price) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?)";

// Prints "<program>: <what>: <cause>" (SQLite's message when a handle is given, errno's otherwise) and exits 1.
[[noreturn]] inline void die(const char* program, const std::string& what, sqlite3* db) {
  std::fprintf(stderr, "%s: %s: %s\n", program, what.c_str(), db ? sqlite3_errmsg(db) : std::strerror(errno));
  std::exit(1);
}

// An open database with the service's tables and the prepared insert; exits on failure.
struct InsertTarget {
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  const char* program;

  InsertTarget(const char* programName, const std::string& path) : program(programName) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
      die(program, "open " + path, db);
    if (sqlite3_exec(db, pricing::database::kSchemaScript, nullptr, nullptr, nullptr) != SQLITE_OK)
      die(program, "schema", db);
    if (sqlite3_prepare_v2(db, kInsert, -1, &stmt, nullptr) != SQLITE_OK) die(program, "prepare", db);
  }
  ~InsertTarget() {
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }
  InsertTarget(const InsertTarget&) = delete;
  InsertTarget& operator=(const InsertTarget&) = delete;

  // One row in autocommit mode (its own transaction: one journal write and sync); returns its id.
  sqlite3_int64 insert(const std::string& outID) {
    static const std::string isbn = "9787020002207", bookName = "红楼梦（全两册）", author = "曹雪芹 高鹗",
                             publishing = "人民文学出版社", quality = "85", userID = "u1024";
    bindText(1, isbn);
    bindText(2, bookName);
    bindText(3, author);
    bindText(4, publishing);
    bindText(5, outID);
    bindText(6, quality);
    sqlite3_bind_int64(stmt, 7, 1);
    bindText(8, userID);
    sqlite3_bind_double(stmt, 9, 0.5);
    sqlite3_bind_double(stmt, 10, 5);
    sqlite3_bind_double(stmt, 11, 9.9);
    if (sqlite3_step(stmt) != SQLITE_DONE) die(program, "insert", db);
    sqlite3_reset(stmt);
    return sqlite3_last_insert_rowid(db);
  }

 private:
  void bindText(int idx, const std::string& s) {
    if (sqlite3_bind_text(stmt, idx, s.c_str(), static_cast<int>(s.size()), SQLITE_TRANSIENT) != SQLITE_OK)
      die(program, "bind", db);
  }
};

}  // namespace bench
