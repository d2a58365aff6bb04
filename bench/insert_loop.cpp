// bench-insert-loop: the reference for registration throughput.
//
// Opens (creates) an SQLite database, runs the service's own schema script (the goods_pricing table
// with its two indexes, and the other tables), then runs the service's INSERT statement in autocommit
// mode -- one implicit transaction, so one journal write and sync, per row -- for a given number
// of seconds. Journal mode and synchronous level are left at SQLite's defaults, as the service
// leaves them. Prints one line of key=value pairs:
//   rows=N seconds=S rows_per_s=R mean_us=M p50_us=P p99_us=Q
//
// usage: bench-insert-loop --db PATH [--seconds 5]

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "database/schema.hpp"

namespace {

// The service's own schema script, so the reference table is exactly the service's.
constexpr const char* kSchema = pricing::database::kSchemaScript;

// The service's registration statement.
constexpr const char* kInsert =
    "INSERT INTO goods_pricing (isbn, book_name, author, publishing, out_id, quality, query_index, user_id, "
    "fail_count, placeholder_down_price, min_shipping_fee, min_price) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?)";

[[noreturn]] void die(const std::string& what, sqlite3* db) {
  std::fprintf(stderr, "bench-insert-loop: %s: %s\n", what.c_str(), db ? sqlite3_errmsg(db) : "");
  std::exit(1);
}

void bindText(sqlite3_stmt* st, int idx, const std::string& s, sqlite3* db) {
  if (sqlite3_bind_text(st, idx, s.c_str(), static_cast<int>(s.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    die("bind", db);
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  double seconds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--db") == 0) {
      path = argv[i + 1];
    } else if (std::strcmp(argv[i], "--seconds") == 0) {
      seconds = std::atof(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: bench-insert-loop --db PATH [--seconds 5]\n");
      return 2;
    }
  }
  if (path.empty() || seconds <= 0) {
    std::fprintf(stderr, "usage: bench-insert-loop --db PATH [--seconds 5]\n");
    return 2;
  }

  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
    die("open " + path, db);
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) die("schema", db);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, kInsert, -1, &st, nullptr) != SQLITE_OK) die("prepare", db);

  // The same values the wrk script posts (its out_id also changes per row).
  const std::string isbn = "9787020002207", bookName = "红楼梦（全两册）", author = "曹雪芹 高鹗",
                    publishing = "人民文学出版社", quality = "85", userID = "u1024";

  std::vector<double> lat;
  lat.reserve(1 << 16);
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  const auto until = start + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
  long long n = 0;
  auto now = start;
  while (now < until) {
    std::string outID = "BENCH-" + std::to_string(n);
    bindText(st, 1, isbn, db);
    bindText(st, 2, bookName, db);
    bindText(st, 3, author, db);
    bindText(st, 4, publishing, db);
    bindText(st, 5, outID, db);
    bindText(st, 6, quality, db);
    sqlite3_bind_int64(st, 7, 1);
    bindText(st, 8, userID, db);
    sqlite3_bind_double(st, 9, 0.5);
    sqlite3_bind_double(st, 10, 5);
    sqlite3_bind_double(st, 11, 9.9);
    if (sqlite3_step(st) != SQLITE_DONE) die("insert", db);
    sqlite3_reset(st);
    auto t = clock::now();
    lat.push_back(std::chrono::duration<double, std::micro>(t - now).count());
    now = t;
    ++n;
  }
  double elapsed = std::chrono::duration<double>(now - start).count();
  sqlite3_finalize(st);
  sqlite3_close(db);

  double sum = 0;
  for (double v : lat) sum += v;
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) {
    if (lat.empty()) return 0.0;
    size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(lat.size() - 1) + 0.5);
    return lat[std::min(i, lat.size() - 1)];
  };
  std::printf("rows=%lld seconds=%.3f rows_per_s=%.1f mean_us=%.1f p50_us=%.1f p99_us=%.1f\n", n, elapsed,
              elapsed > 0 ? static_cast<double>(n) / elapsed : 0.0, n ? sum / static_cast<double>(n) : 0.0, pct(50),
              pct(99));
  return 0;
}
