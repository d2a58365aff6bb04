// The stock as a CSV file from the real program: what a spreadsheet gets for a few books (Chinese
// titles, commas, quotes, a formula), the list's filter, and a stock of several pages sent in
// pieces to HTTP/1.1 and HTTP/1.0 clients.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "support/csv_reader.hpp"
#include "support/service.hpp"
#include "support/sqlite_peek.hpp"

namespace pricing::testing {
namespace {

// These tests start a real service, fill its stock over HTTP or straight in SQLite, and compare
// the bytes of /api/goods/export.csv with what went in. An answer passes through exportedRows,
// which checks and removes the byte order mark and header, and then through column, which picks
// one field from each row. This list is both the expected header and the index that column looks
// names up in, so its order must match the program's output exactly. The last two tests also check
// what happens when the client reads in pieces, leaves early or stops reading.
const std::vector<std::string> kColumns = {
    "id",       "isbn",         "book_name",   "author",      "publishing",
    "out_id",   "quality",      "query_index", "user_id",     "price",
    "shipping_fee", "placeholder_down_price", "min_shipping_fee", "min_price", "final_price",
    "fail_count", "created_at", "updated_at",  "status"};

// Runs SQL on the service's database from outside, as another program would.
void execSql(const std::string& dbPath, const std::string& sql) {
  sqlite3* db = nullptr;
  // There is no create flag, so a wrong path fails here instead of leaving a new, empty database.
  // A failed ASSERT returns from this helper only; the calling test runs on.
  ASSERT_EQ(sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // The service may be writing at the same moment; a held lock is retried for up to 5 seconds
  // before SQLITE_BUSY.
  sqlite3_busy_timeout(db, 5000);
  char* error = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  // Copied before the buffer is freed. After a success error is still null, which sqlite3_free
  // accepts.
  std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  // Checked last, so that the handle is closed when the SQL fails too.
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

// The rows of an export after its byte order mark and header line; fails the test when the body
// is not that.
CsvRows exportedRows(const RawResponse& r) {
  // EXPECT is used because ASSERT needs a function returning void; the checks below must therefore
  // cope with a bad answer themselves.
  EXPECT_EQ(r.status, 200) << r.raw.substr(0, 500);
  EXPECT_EQ(r.body.substr(0, 3), "\xEF\xBB\xBF");
  // substr(3) throws when the body is shorter than three bytes, so a short body is parsed as empty
  // text.
  auto rows = parseCsv(r.body.size() >= 3 ? std::string_view(r.body).substr(3) : "");
  EXPECT_TRUE(rows) << r.body.substr(0, 500);
  // Without a header line front() and begin() + 1 would be invalid. An export that holds only the
  // header gives an empty list as well, but passes.
  if (!rows || rows->empty()) return {};
  EXPECT_EQ(rows->front(), kColumns);
  return CsvRows(rows->begin() + 1, rows->end());
}

std::vector<std::string> column(const CsvRows& rows, const std::string& name) {
  // A name not in the list gives index 19, one past the last column, so each full row yields
  // "<missing>" instead of a read out of bounds.
  size_t at = std::find(kColumns.begin(), kColumns.end(), name) - kColumns.begin();
  std::vector<std::string> values;
  for (const auto& row : rows) values.push_back(at < row.size() ? row[at] : "<missing>");
  return values;
}

TEST(Export, RegisteredBooksAsASpreadsheetReadsThem) {
  const std::string key = "k3y-export-0123456789";
  RunningService svc("api_key: " + key + "\n");
  // The foreign Origin gives the later check for a missing Access-Control-Allow-Origin header
  // something to test: the request does come from another site.
  const std::vector<std::pair<std::string, std::string>> keyed = {{"X-Api-Key", key},
                                                                  {"Origin", "https://other.example"}};
  auto get = [&](const std::string& target) { return httpRequest(svc.port(), "GET", target, keyed); };
  // The order matters: the books get ids 1 to 4 as they are posted, and the UPDATE and the
  // expected lists below rely on those ids.
  const std::vector<std::string> forms = {
      "isbn=9787020002207&book_name=%E7%BA%A2%E6%A5%BC%E6%A2%A6%2C%E8%84%82%E8%AF%84%E6%9C%AC"  // 红楼梦,脂评本
      "&author=%E6%9B%B9%22%E9%9B%AA%E8%8A%B9%22&out_id=A1&min_price=9.9",                      // 曹"雪芹"
      "isbn=9787530212004&book_name=%E5%B9%B3%E5%87%A1%E7%9A%84%E4%B8%96%E7%95%8C&out_id=A2",  // 平凡的世界
      "isbn=111&book_name=%3DSUM(A1)&out_id=-A3",                                              // =SUM(A1)
      "isbn=222&book_name=Two%0D%0Alines&out_id=A4",
  };
  for (const auto& form : forms) {
    auto r = httpRequest(svc.port(), "POST", "/api/goods/query",
                         {{"X-Api-Key", key}, {"Content-Type", "application/x-www-form-urlencoded"}}, form);
    ASSERT_EQ(r.body.rfind("{\"code\":200,\"message\":\"success\",\"id\":", 0), 0u) << r.body;
  }
  // Makes book 1 priced and book 3 failing, while 2 and 4 stay as registered, so three different
  // states appear in the status column.
  execSql(svc.dbPath(), "UPDATE goods_pricing SET price = 25.8, shipping_fee = 6, final_price = 26.8 WHERE id = 1;"
                        "UPDATE goods_pricing SET fail_count = 2 WHERE id = 3");

  auto all = get("/api/goods/export.csv");
  EXPECT_EQ(all.header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(all.header("Content-Disposition"), "attachment; filename=\"goods.csv\"");
  EXPECT_FALSE(all.hasHeader("Access-Control-Allow-Origin"));
  CsvRows rows = exportedRows(all);
  // The newest book comes first, so in the checks below index 3 is book 1 and index 1 is book 3.
  EXPECT_EQ(column(rows, "id"), (std::vector<std::string>{"4", "3", "2", "1"}));
  // A cell starting with = gets a leading apostrophe, so a spreadsheet shows it as text and does
  // not run it; the out_id -A3 is treated alike. The line break inside a title survives as CR LF.
  EXPECT_EQ(column(rows, "book_name"),
            (std::vector<std::string>{"Two\r\nlines", "'=SUM(A1)", "平凡的世界", "红楼梦,脂评本"}));
  EXPECT_EQ(column(rows, "author")[3], "曹\"雪芹\"");
  EXPECT_EQ(column(rows, "out_id")[1], "'-A3");
  EXPECT_EQ(column(rows, "status"), (std::vector<std::string>{"waiting", "failing", "waiting", "priced"}));
  EXPECT_EQ(column(rows, "final_price"), (std::vector<std::string>{"", "", "", "26.8"}));
  EXPECT_EQ(column(rows, "min_price")[3], "9.9");

  struct Case {
    const char* query;
    std::vector<std::string> ids;
  };
  // The filter is wider than the status cell: book 3 reads "failing" but is listed under waiting
  // too. With both q and status a book must match both, so A4, which is waiting, gives no rows
  // under priced, though exportedRows still demands the header line.
  const Case cases[] = {
      {"status=priced", {"1"}},
      {"status=waiting", {"4", "3", "2"}},
      {"status=failing", {"3"}},
      {"status=all&q=%E6%A5%BC%E6%A2%A6", {"1"}},  // 楼梦, inside a title
      {"q=9787530212004", {"2"}},
      {"q=A4&status=priced", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(column(exportedRows(get(std::string("/api/goods/export.csv?") + c.query)), "id"), c.ids);
  }

  EXPECT_EQ(get("/api/goods/export.csv?status=sold").body,
            "{\"code\":400,\"message\":\"status: one of waiting, priced, failing, held, paused, all\"}\n");
  const std::string refused = "{\"code\":405,\"message\":\"method: use GET\"}\n";
  EXPECT_EQ(httpRequest(svc.port(), "POST", "/api/goods/export.csv", keyed).body, refused);
  // HEAD gets the same envelope's header, without its body.
  auto head = httpRequest(svc.port(), "HEAD", "/api/goods/export.csv", keyed);
  EXPECT_EQ(head.header("Content-Type"), "application/json");
  // The length is that of the body a GET-less request would get, 41 bytes with the newline,
  // although HEAD receives none of it.
  EXPECT_EQ(head.header("Content-Length"), std::to_string(refused.size()));
  EXPECT_EQ(httpRequest(svc.port(), "GET", "/api/goods/export.csv").status, 401);
}

// Several pages: sent in pieces, whole and in order for an HTTP/1.1 client (chunked) and an
// HTTP/1.0 one (to the end of the connection); a client that leaves in the middle costs the
// service nothing it keeps.
TEST(Export, AStockOfSeveralPagesComesInPiecesAndWhole) {
  RunningService svc;
  constexpr int kRows = 1234;
  // The table is empty, so i and the id coincide: book 7 has the title 第7册,"上" and the isbn
  // 9780000000007. The checks below compute each expected title from the id.
  execSql(svc.dbPath(),
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kRows) +
              ") INSERT INTO goods_pricing (isbn, book_name, out_id, query_index, user_id, fail_count, "
              "placeholder_down_price, min_shipping_fee, min_price) "
              "SELECT printf('978%010d', i), '第' || i || '册,\"上\"', 'O' || i, 1, '', 0, 0, 0, 0 FROM n");

  auto chunked = httpRequest(svc.port(), "GET", "/api/goods/export.csv", {}, {}, std::chrono::seconds(20));
  ASSERT_TRUE(chunked.ok);
  EXPECT_EQ(chunked.header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(chunked.hasHeader("Content-Length"));
  CsvRows rows = exportedRows(chunked);
  ASSERT_EQ(rows.size(), static_cast<size_t>(kRows));
  for (int i = 0; i < kRows; ++i) {
    const auto& row = rows[static_cast<size_t>(i)];
    // Stops the test before row[0] and row[2] are read from a row that is too short.
    ASSERT_EQ(row.size(), kColumns.size()) << i;
    // Ids must fall without a gap or a repeat across page borders: i = 0 is id 1234 and i = 1233
    // is id 1.
    EXPECT_EQ(row[0], std::to_string(kRows - i));
    EXPECT_EQ(row[2], "第" + std::to_string(kRows - i) + "册,\"上\"");
  }

  HttpConnection old(svc.port());
  ASSERT_TRUE(old.send("GET /api/goods/export.csv HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"));
  // HTTP/1.0 has no chunked coding, so only the close marks the end of the body; it must equal the
  // decoded chunked one byte for byte.
  RawResponse closeDelimited = old.untilClosed(std::chrono::seconds(20));
  ASSERT_TRUE(closeDelimited.ok);
  EXPECT_EQ(closeDelimited.raw.rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
  EXPECT_FALSE(closeDelimited.hasHeader("Transfer-Encoding"));
  EXPECT_EQ(closeDelimited.body, chunked.body);

  {
    // The block ends the connection's life after 50 ms, with nothing of the answer read.
    HttpConnection leaving(svc.port());
    ASSERT_TRUE(leaving.send("GET /api/goods/export.csv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto after = svc.get("/api/goods/list?limit=1");
  EXPECT_EQ(after.body.rfind("{\"code\":200,\"message\":\"success\",\"data\":{\"items\":[{\"id\":1234,", 0), 0u)
      << after.body;
}

// A client that takes an export and stops reading holds it mid-way; asked to stop, the service
// ends within its grace all the same, with the database whole.
TEST(Export, StopsWhileAReaderHoldsAnExportMidway) {
  RunningService svc;
  execSql(svc.dbPath(),
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
          "INSERT INTO goods_pricing (isbn, book_name, out_id, query_index, user_id, fail_count, "
          "placeholder_down_price, min_shipping_fee, min_price) "
          "SELECT printf('978%010d', i), '红楼梦（第' || i || '卷）', 'O' || i, 1, '', 0, 0, 0, 0 FROM n");
  HttpConnection stalled(svc.port());
  ASSERT_TRUE(stalled.send("GET /api/goods/export.csv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // Gives the export time to start and run into the unread socket before the signal.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto began = std::chrono::steady_clock::now();
  svc.process().signal(SIGTERM);
  // The wait is longer than the 5 seconds allowed below, so a slow stop is reported as slow and
  // not as a process that never ended.
  EXPECT_EQ(svc.process().wait(std::chrono::seconds(20)), 0) << svc.process().stderrText();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_EQ(firstRow(svc.dbPath(), "PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace pricing::testing
