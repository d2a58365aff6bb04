#include "handler/goods_export_handler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "handler/goods_read_handler.hpp"
#include "net/json_reader.hpp"
#include "support/csv_reader.hpp"
#include "support/test_db.hpp"

namespace pricing::handler {
namespace {

constexpr const char* kHeader =
    "id,isbn,book_name,author,publishing,out_id,quality,query_index,user_id,price,shipping_fee,"
    "placeholder_down_price,min_shipping_fee,min_price,final_price,fail_count,created_at,updated_at,status\r\n";

// Five books read two to a page, so an export takes three pages: 1 priced, 2 waiting, 3 failing,
// 4 priced at 0 (waiting), 5 waiting with a Chinese title holding a comma and quotes.
class GoodsExport : public ::testing::Test {
 protected:
  void SetUp() override {
    t.sql("INSERT INTO goods_pricing (id, isbn, book_name, author, publishing, out_id, quality, query_index, user_id, "
          "price, shipping_fee, placeholder_down_price, min_shipping_fee, min_price, final_price, fail_count, "
          "created_at, updated_at) VALUES "
          "(1, '978-1', 'Alpha', 'A', 'P', 'A1', '九品', 2, 'u', 25.8, 6, 1, 5, 9.9, 25.8, 0, "
          "'2024-06-01 12:00:00', '2024-06-01 12:00:01'), "
          "(2, '978-2', 'Beta', '', '', '=cmd|'' /C calc''!A0', '', 1, '', NULL, NULL, 0, 0, 0, NULL, 0, "
          "'2024-06-02 08:00:00', '2024-06-02 08:00:00'), "
          "(3, '978-3', 'Gamma', '', '', 'A3', '', 1, '', NULL, NULL, 0, 0, 0, NULL, 2, "
          "'2024-06-03 08:00:00', '2024-06-03 09:00:00'), "
          "(4, '978-4', 'Delta', '', '', 'A4', '', 1, '', 3, 0, 0, 0, 0, 0, 0, "
          "'2024-06-04 08:00:00', '2024-06-04 08:00:00'), "
          "(5, '978-5', '红楼梦,\"脂评\"本', '曹雪芹', '人民文学', 'A5', '', 1, '-u7', NULL, NULL, 0, 0, 0, NULL, "
          "0, '2024-06-05 08:00:00', '2024-06-05 08:00:00')");
  }

  net::Response get(const std::string& rawQuery) {
    net::Request req;
    req.method = "GET";
    req.path = "/api/goods/export.csv";
    req.rawQuery = rawQuery;
    net::Response res;
    handler.goodsExport(req, res);
    return res;
  }

  // The whole body, the source drained; the number of pieces it gave is kept in `pieces`.
  std::string drain(net::Response& res) {
    std::string body = res.body;
    pieces = 0;
    for (bool more = static_cast<bool>(res.more); more && pieces < 100; ++pieces) {
      std::string piece;
      auto r = res.more(piece);
      EXPECT_TRUE(r) << r.error().message();
      if (!r) break;
      body += piece;
      more = *r;
    }
    return body;
  }

  // The ids of an export, in order, from its CSV.
  std::vector<int64_t> exportedIds(const std::string& rawQuery) {
    net::Response res = get(rawQuery);
    auto rows = testing::parseCsv(drain(res).substr(3));
    EXPECT_TRUE(rows) << rawQuery;
    std::vector<int64_t> ids;
    if (!rows) return ids;
    for (size_t i = 1; i < rows->size(); ++i) ids.push_back(std::stoll((*rows)[i][0]));
    return ids;
  }

  testing::TestDatabase t;
  repository::GoodsRepository goods{t.db()};
  repository::AttemptRepository attempts{t.db()};
  GoodsExportHandler handler{goods, 2};
  int pieces = 0;
};

TEST_F(GoodsExport, EveryRowNewestFirstAsAnAttachment) {
  net::Response res = get("");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.value("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(res.headers.value("Content-Disposition"), "attachment; filename=\"goods.csv\"");
  EXPECT_EQ(drain(res),
            std::string("\xEF\xBB\xBF") + kHeader +
                "5,978-5,\"红楼梦,\"\"脂评\"\"本\",曹雪芹,人民文学,A5,,1,'-u7,,,0,0,0,,0,"
                "2024-06-05 08:00:00,2024-06-05 08:00:00,waiting\r\n"
                "4,978-4,Delta,,,A4,,1,,3,0,0,0,0,0,0,2024-06-04 08:00:00,2024-06-04 08:00:00,waiting\r\n"
                "3,978-3,Gamma,,,A3,,1,,,,0,0,0,,2,2024-06-03 08:00:00,2024-06-03 09:00:00,failing\r\n"
                "2,978-2,Beta,,,'=cmd|' /C calc'!A0,,1,,,,0,0,0,,0,"
                "2024-06-02 08:00:00,2024-06-02 08:00:00,waiting\r\n"
                "1,978-1,Alpha,A,P,A1,九品,2,u,25.8,6,1,5,9.9,25.8,0,"
                "2024-06-01 12:00:00,2024-06-01 12:00:01,priced\r\n");
  // Pages of two: the first comes with the answer, the source gives the other two and one empty read
  // that finds the end.
  EXPECT_EQ(pieces, 2);
}

// The export takes the list's filter, checked the same way: the same books, and the same answer to
// a bad parameter.
TEST_F(GoodsExport, TakesTheListsFilter) {
  GoodsReadHandler list{goods, attempts};
  const char* queries[] = {"",           "status=all",  "status=priced",    "status=waiting", "status=failing",
                           "q=A3",       "q=978-1",     "q=%E6%A5%BC",      "q=978",          "q=lph&status=priced",
                           "status=",    "status=sold", "status=WAITING",   "status=all&q="};
  for (const char* query : queries) {
    SCOPED_TRACE(query);
    net::Request req;
    req.method = "GET";
    req.rawQuery = std::string(query) + (*query ? "&" : "") + "limit=500";
    net::Response listed;
    list.goodsList(req, listed);
    auto json = net::parseJson(listed.body);
    ASSERT_TRUE(json);
    net::JsonFields root(*json);
    int64_t code = 0;
    ASSERT_TRUE(root.int64("code", code));
    if (code != 200) {
      net::Response refused = get(query);
      EXPECT_EQ(refused.body, listed.body);
      EXPECT_EQ(refused.body, "{\"code\":400,\"message\":\"status: one of waiting, priced, failing, held, paused, all\"}\n");
      EXPECT_FALSE(refused.more);
      continue;
    }
    std::vector<int64_t> want;
    for (const auto& item : net::JsonFields(*root.value("data")).value("items")->items) {
      int64_t id = 0;
      ASSERT_TRUE(net::JsonFields(item).int64("id", id));
      want.push_back(id);
    }
    EXPECT_EQ(exportedIds(query), want);
  }
}

// Amounts read the same in the file as in the list's JSON, null there being empty here.
TEST_F(GoodsExport, AmountsAgreeWithTheList) {
  t.sql("INSERT INTO goods_pricing (id, isbn, price, shipping_fee, placeholder_down_price, min_shipping_fee, "
        "min_price, final_price) VALUES (9, 'n', 0.30000000000000004, 1e21, 1e-7, 1e999, 123456789012345678901, NULL)");
  GoodsReadHandler list{goods, attempts};
  net::Request req;
  req.method = "GET";
  req.rawQuery = "q=n";
  net::Response listed;
  list.goodsList(req, listed);
  net::Response res = get("q=n");
  auto rows = testing::parseCsv(drain(res).substr(3));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  const std::vector<std::string>& header = (*rows)[0];
  const std::vector<std::string>& row = (*rows)[1];
  const std::pair<const char*, const char*> amounts[] = {
      {"price", "price"},       {"shipping_fee", "shippingFee"}, {"placeholder_down_price", "placeholderDownPrice"},
      {"min_shipping_fee", "minShippingFee"}, {"min_price", "minPrice"}, {"final_price", "finalPrice"}};
  for (const auto& [column, member] : amounts) {
    SCOPED_TRACE(column);
    size_t col = std::find(header.begin(), header.end(), column) - header.begin();
    ASSERT_LT(col, row.size());
    const std::string key = std::string("\"") + member + "\":";
    size_t at = listed.body.find(key);
    ASSERT_NE(at, std::string::npos) << listed.body;
    at += key.size();
    std::string json = listed.body.substr(at, listed.body.find_first_of(",}", at) - at);
    EXPECT_EQ(row[col], json == "null" ? "" : json);
  }
  EXPECT_EQ(row[std::find(header.begin(), header.end(), "price") - header.begin()], "0.30000000000000004");
}

// Keyset pages: a book registered during the export is not in it, and none is read twice or
// skipped; a stock that fits one page goes out whole.
TEST_F(GoodsExport, PagesByKeysetAndOnePageGoesOutWhole) {
  net::Response res = get("");
  ASSERT_TRUE(res.more);
  t.sql("INSERT INTO goods_pricing (id, isbn) VALUES (6, 'late')");
  auto rows = testing::parseCsv(drain(res).substr(3));
  ASSERT_TRUE(rows);
  std::vector<std::string> ids;
  for (size_t i = 1; i < rows->size(); ++i) ids.push_back((*rows)[i][0]);
  EXPECT_EQ(ids, (std::vector<std::string>{"5", "4", "3", "2", "1"}));

  net::Response one = get("status=priced");
  EXPECT_FALSE(one.more);
  EXPECT_EQ(one.body.substr(3 + std::string(kHeader).size(), 2), "1,");
  net::Response none = get("q=nothing");
  EXPECT_FALSE(none.more);
  EXPECT_EQ(none.body, std::string("\xEF\xBB\xBF") + kHeader);
}

// A database that fails at once gets the envelope; one that fails later ends the source with the
// error, which cuts the file.
TEST_F(GoodsExport, DatabaseFailures) {
  net::Response res = get("");
  ASSERT_TRUE(res.more);
  ASSERT_TRUE(t.db().close());
  std::string piece;
  auto r = res.more(piece);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "查询记录失败: sql: database is closed");
  net::Response failed = get("");
  EXPECT_EQ(failed.body, "{\"code\":500,\"message\":\"查询记录失败: sql: database is closed\"}\n");
  EXPECT_FALSE(failed.more);
}

}  // namespace
}  // namespace pricing::handler
