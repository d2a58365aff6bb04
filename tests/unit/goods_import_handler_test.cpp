#include "handler/goods_import_handler.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "handler/goods_export_handler.hpp"
#include "repository/goods_repository.hpp"
#include "repository/stock_actions.hpp"
#include "support/log_capture.hpp"
#include "support/sqlite_peek.hpp"
#include "support/test_db.hpp"

namespace pricing::handler {
namespace {

// A stock of three books: 1 priced, 2 waiting, 3 waiting; out_ids A1, A2, A3.
class GoodsImport : public ::testing::Test {
 protected:
  GoodsImport() : goods_(db_.db()), actions_(db_.db()), handler_(actions_) {
    db_.sql(
        "INSERT INTO goods_pricing (id, isbn, book_name, author, publishing, out_id, quality, query_index, user_id, "
        "price, shipping_fee, fail_count, placeholder_down_price, min_shipping_fee, min_price, final_price) VALUES "
        "(1, '978001', '西游记', '吴承恩', '', 'A1', '', 1, 'u1', 10, 2, 0, 0, 5, 9.9, 12.5),"
        "(2, '978002', '水浒传', '', '', 'A2', '', 1, 'u1', NULL, NULL, 0, 0, 5, 9.9, NULL),"
        "(3, '978003', '三国演义', '', '', 'A3', '', 1, 'u1', NULL, NULL, 0, 0, 5, 9.9, NULL)");
  }

  net::Response post(const std::string& query, const std::string& body, const std::string& type = "text/csv") {
    net::Request req;
    req.method = "POST";
    req.path = "/api/goods/import";
    req.rawQuery = query;
    if (!type.empty()) req.headers.add("Content-Type", type);
    req.body = body;
    net::Response res;
    handler_.Import(req, res);
    return res;
  }

  // The answer's data; fails the test on another code.
  nlohmann::json data(const net::Response& res) {
    auto parsed = nlohmann::json::parse(res.body, nullptr, false);
    EXPECT_EQ(parsed.value("code", 0), 200) << res.body;
    return parsed.is_object() ? parsed.value("data", nlohmann::json()) : nlohmann::json();
  }

  // Every book as one text: equal before and after means nothing changed.
  std::string stock() {
    return testing::firstRow(db_.path(),
                             "SELECT group_concat(id || ':' || isbn || ':' || book_name || ':' || out_id || ':' || "
                             "query_index || ':' || min_price || ':' || IFNULL(final_price, '-'), ';') FROM "
                             "(SELECT * FROM goods_pricing ORDER BY id)");
  }

  testing::TestDatabase db_;
  repository::GoodsRepository goods_;
  repository::StockActions actions_;
  GoodsImportHandler handler_;
};

// Refused before anything is read: a form's types (another site's page can send those), a bad
// switch, and a file that is no sheet. Nothing changes.
TEST_F(GoodsImport, RefusalsNameWhatIsWrong) {
  struct Case {
    const char* query;
    const char* type;
    std::string body;
    const char* answer;
  };
  const std::string good = "id,min_price\n1,20\n";
  const Case cases[] = {
      {"", "application/x-www-form-urlencoded", good,
       R"({"code":400,"message":"Content-Type: must be text/csv, not \"application/x-www-form-urlencoded\""})"},
      {"", "multipart/form-data; boundary=x", good,
       R"({"code":400,"message":"Content-Type: must be text/csv, not \"multipart/form-data\""})"},
      {"", "text/plain", good, R"({"code":400,"message":"Content-Type: must be text/csv, not \"text/plain\""})"},
      {"", "", good, R"({"code":400,"message":"Content-Type: must be text/csv, not \"\""})"},
      {"dryRun=yes", "text/csv", good, R"({"code":400,"message":"dryRun: 1 or 0"})"},
      {"skipErrors=2", "text/csv", good, R"({"code":400,"message":"skipErrors: 1 or 0"})"},
      {"", "text/csv", "", R"({"code":400,"message":"文件是空的"})"},
      {"", "text/csv", "id,min_price\n1,\"20\n",
       R"({"code":400,"message":"读取CSV失败: 第2行开始的引号没有结束"})"},
      {"", "text/csv", "备注,价钱\n红楼梦,20\n",
       R"({"code":400,"message":"第一行没有可导入的列（列名应为 id, isbn, book_name, author, publishing, out_id, )"
       R"(quality, query_index, user_id, placeholder_down_price, min_shipping_fee, min_price 之一）"})"},
      {"", "text/csv", "id,min_price,MIN_PRICE\n1,20,21\n", R"({"code":400,"message":"列“min_price”出现了两次"})"},
      // Told by its bytes, whatever type it was sent as.
      {"", "text/csv", std::string("PK\x03\x04 not a zip after all"),
       R"({"code":400,"message":"读取Excel文件失败: 不是有效的 zip 文件"})"},
  };
  const std::string before = stock();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.query);
    EXPECT_EQ(post(c.query, c.body, c.type).body, std::string(c.answer) + "\n");
  }
  EXPECT_EQ(stock(), before);
  // The types a CSV file is sent as are taken.
  for (const char* type :
       {"text/csv; charset=utf-8", "TEXT/CSV", "application/vnd.ms-excel", "application/octet-stream"})
    EXPECT_EQ(data(post("dryRun=1", good, type))["updated"], 1) << type;
}

// The answer, member by member, and the log's one line: an update, an unchanged book, a new book,
// an unknown column, a bad row; with the bad row, nothing is written.
TEST_F(GoodsImport, AFileWithABadRowChangesNothing) {
  testing::LogCapture log;
  const std::string before = stock();
  auto res = post("", "id,out_id,isbn,min_price,备注\n1,,,20,\n2,,,9.90,x\n,N1,978100,15\n3,,,abc\n");
  EXPECT_EQ(res.body,
            "{\"code\":200,\"message\":\"success\",\"data\":{\"dryRun\":false,\"applied\":false,\"added\":1,"
            "\"updated\":1,\"unchanged\":1,\"errors\":1,\"errorRows\":[{\"line\":5,\"column\":\"min_price\","
            "\"message\":\"不是数字：“abc”\"}],\"unknownColumns\":[\"备注\"]}}\n");
  EXPECT_EQ(stock(), before);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "商品导入未写入(1行有错误): 新增1, 更新1, 未变1, 错误1 (CSV UTF-8, 4行, 未知列: 备注)"}));
}

// The dry run answers what the file would do and writes nothing; skipErrors writes the good rows
// and passes the bad ones by.
TEST_F(GoodsImport, DryRunThenSkipErrors) {
  testing::LogCapture log;
  const std::string file = "id,out_id,isbn,min_price\n1,,,20\n,N1,978100,15\n99,,,1\n";
  const std::string before = stock();
  auto dry = data(post("dryRun=1&skipErrors=1", file));
  EXPECT_EQ(dry, nlohmann::json::parse(R"({"dryRun":true,"applied":false,"added":1,"updated":1,"unchanged":0,
      "errors":1,"errorRows":[{"line":4,"column":"id","message":"没有 id 为 99 的商品"}],"unknownColumns":[]})"));
  EXPECT_EQ(stock(), before);

  auto applied = data(post("skipErrors=1", file));
  EXPECT_EQ(applied["applied"], true);
  EXPECT_EQ(applied["errors"], 1);
  EXPECT_EQ(stock(),
            "1:978001:西游记:A1:1:20.0:12.5;2:978002:水浒传:A2:1:9.9:-;3:978003:三国演义:A3:1:9.9:-;"
            "4:978100::N1:0:15.0:-");
  // The new book is stored as a registration stores one.
  EXPECT_EQ(testing::firstRow(db_.path(), "SELECT author, user_id, fail_count, placeholder_down_price, "
                                          "min_shipping_fee, final_price FROM goods_pricing WHERE id = 4"),
            "||0|0.0|0.0|NULL");
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"商品导入试运行(未写入): 新增1, 更新1, 未变0, 错误1 (CSV UTF-8, 3行)",
                                      "商品导入已写入(跳过1行错误): 新增1, 更新1, 未变0, 错误1 (CSV UTF-8, 3行)"}));
}

// A file the Chinese Windows programs save (GB18030), CRLF, the book found by its out_id; the
// second import of the same file finds every value in place.
TEST_F(GoodsImport, GbkFileFromExcelOrWps) {
  testing::LogCapture log;
  // out_id,book_name,min_price / A2,水浒全传,18.50
  const std::string file = "out_id,book_name,min_price\r\nA2,\xCB\xAE\xE4\xB0\xC8\xAB\xB4\xAB,18.50\r\n";
  auto first = data(post("", file));
  EXPECT_EQ(first["updated"], 1) << first;
  EXPECT_EQ(testing::firstRow(db_.path(), "SELECT book_name, min_price FROM goods_pricing WHERE id = 2"),
            "水浒全传|18.5");
  auto again = data(post("", file));
  EXPECT_EQ(again["unchanged"], 1) << again;
  EXPECT_EQ(again["updated"], 0) << again;
  EXPECT_EQ(log.messages().front(), "商品导入已写入: 新增0, 更新1, 未变0, 错误0 (CSV GB18030, 1行)");
}

// The export's own file comes back unchanged, and with one floor edited only that book changes.
TEST_F(GoodsImport, AnExportedFileImportsBack) {
  GoodsExportHandler exporter(goods_);
  net::Request get;
  get.method = "GET";
  net::Response exported;
  exporter.goodsExport(get, exported);
  ASSERT_EQ(exported.status, 200);
  ASSERT_FALSE(exported.more);  // one page: the whole file is in the body
  const std::string before = stock();
  auto same = data(post("", exported.body));
  EXPECT_EQ(same["unchanged"], 3) << same;
  EXPECT_EQ(same["unknownColumns"], nlohmann::json::array()) << same;
  EXPECT_EQ(stock(), before);

  std::string edited = exported.body;
  const std::string row2 = "\r\n2,978002,水浒传,,,A2,,1,u1,,,0,5,9.9,";
  const size_t at = edited.find(row2);
  ASSERT_NE(at, std::string::npos) << edited;
  edited.replace(at, row2.size(), "\r\n2,978002,水浒传,,,A2,,1,u1,,,0,5,11.5,");
  auto one = data(post("", edited));
  EXPECT_EQ(one["updated"], 1) << one;
  EXPECT_EQ(one["unchanged"], 2) << one;
  EXPECT_EQ(stock(), "1:978001:西游记:A1:1:9.9:12.5;2:978002:水浒传:A2:1:11.5:-;3:978003:三国演义:A3:1:9.9:-");
}

// One transaction: a store failure on the last book leaves the others as they were, the new ones
// unadded; the answer is code 500 and the log says why.
TEST_F(GoodsImport, AllOrNothing) {
  db_.sql("CREATE TRIGGER refuse_three BEFORE UPDATE ON goods_pricing WHEN old.id = 3 BEGIN "
          "SELECT RAISE(ABORT, 'kept by the test'); END");
  testing::LogCapture log;
  const std::string before = stock();
  auto res = post("", "id,isbn,min_price\n,978100,1\n1,,20\n2,,21\n3,,22\n");
  EXPECT_EQ(res.body.rfind("{\"code\":500,\"message\":\"导入失败: ", 0), 0u) << res.body;
  EXPECT_NE(res.body.find("kept by the test"), std::string::npos) << res.body;
  EXPECT_EQ(stock(), before);
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0].rfind("商品导入失败: 导入失败: ", 0), 0u) << log.messages()[0];
}

// Every bad row is counted; the answer lists the first thousand.
TEST_F(GoodsImport, ErrorRowsAreListedUpToAThousand) {
  std::string file = "id,min_price\n";
  for (int i = 0; i < 1005; ++i) file += "1,x" + std::to_string(i) + "\n";
  auto d = data(post("dryRun=1", file));
  EXPECT_EQ(d["errors"], 1005);
  ASSERT_EQ(d["errorRows"].size(), 1000u);
  EXPECT_EQ(d["errorRows"][999]["line"], 1001);
}

}  // namespace
}  // namespace pricing::handler
