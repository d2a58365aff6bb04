// The stock back from a spreadsheet through the real program: the export edited and saved as a
// Chinese Windows program saves it, imported; and the own routes' contract on the import's route.
#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "net/csv_writer.hpp"
#include "support/csv_reader.hpp"
#include "support/service.hpp"
#include "support/sqlite_peek.hpp"

namespace pricing::testing {
namespace {

// UTF-8 text as GB18030 bytes, what Excel and WPS write for "CSV" on a Chinese Windows.
std::string toGb18030(const std::string& utf8) {
  iconv_t cd = iconv_open("GB18030", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    ADD_FAILURE() << "no GB18030 converter";
    return {};
  }
  std::string out(utf8.size() * 2 + 16, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size();
  char* to = out.data();
  size_t outLeft = out.size();
  const size_t r = iconv(cd, &in, &inLeft, &to, &outLeft);
  iconv_close(cd);
  EXPECT_NE(r, static_cast<size_t>(-1)) << "not convertible";
  out.resize(out.size() - outLeft);
  return out;
}

// Every column of every book, in id order: equal means the stock is as it was.
std::string wholeStock(const std::string& db) {
  return firstRow(db,
                  "SELECT group_concat(id || '|' || isbn || '|' || book_name || '|' || author || '|' || publishing || "
                  "'|' || out_id || '|' || quality || '|' || query_index || '|' || user_id || '|' || "
                  "IFNULL(price, '-') || '|' || IFNULL(shipping_fee, '-') || '|' || placeholder_down_price || '|' || "
                  "min_shipping_fee || '|' || min_price || '|' || IFNULL(final_price, '-') || '|' || fail_count || "
                  "'|' || created_at || '|' || updated_at, char(10)) FROM (SELECT * FROM goods_pricing ORDER BY id)");
}

// Export, one floor edited by a script, the file saved again in GB18030 with CRLF, imported: only
// that book changes. Titles beyond GBK, with commas and quotes, and one a spreadsheet would run as
// a formula all come back as they were.
TEST(Import, ExportEditOneFloorSaveAsGb18030ImportOnlyThatBookChanges) {
  RunningService svc;
  const std::vector<std::string> forms = {
      // 红楼梦𪚥 (U+2A6A5: four bytes in GB18030), 曹"雪芹"
      "isbn=9787020002207&book_name=%E7%BA%A2%E6%A5%BC%E6%A2%A6%F0%AA%9A%A5&author=%E6%9B%B9%22%E9%9B%AA%E8%8A%B9%22"
      "&out_id=00123&user_id=u7&query_index=1&min_shipping_fee=5&min_price=9.9",
      // 平凡的世界,上册
      "isbn=9787530212004&book_name=%E5%B9%B3%E5%87%A1%E7%9A%84%E4%B8%96%E7%95%8C%2C%E4%B8%8A%E5%86%8C"
      "&out_id=A2&user_id=u7&query_index=1&min_shipping_fee=5&min_price=9.9",
      "isbn=111&book_name=%3DSUM(A1)&out_id=-A3&user_id=u7&min_price=3.3",
  };
  for (const auto& form : forms) {
    auto r = svc.post("/api/goods/query", form);
    ASSERT_EQ(r.body.rfind("{\"code\":200,\"message\":\"success\",\"id\":", 0), 0u) << r.body;
  }
  const std::string before = wholeStock(svc.dbPath());

  auto exported = svc.get("/api/goods/export.csv");
  ASSERT_EQ(exported.status, 200);
  ASSERT_EQ(exported.body.substr(0, 3), "\xEF\xBB\xBF");
  auto rows = parseCsv(std::string_view(exported.body).substr(3));
  ASSERT_TRUE(rows && rows->size() == 4) << exported.body;
  const auto& header = rows->front();
  const size_t idAt = std::find(header.begin(), header.end(), "id") - header.begin();
  const size_t floorAt = std::find(header.begin(), header.end(), "min_price") - header.begin();
  ASSERT_LT(floorAt, header.size());
  std::string saved;
  for (auto row : *rows) {
    if (row[idAt] == "2") row[floorAt] = "12.50";
    net::CsvWriter w(saved);
    for (const auto& cell : row) w.text(cell);
    w.endLine();
  }

  auto res = httpRequest(svc.port(), "POST", "/api/goods/import", {{"Content-Type", "text/csv"}}, toGb18030(saved));
  auto answer = nlohmann::json::parse(res.body, nullptr, false);
  ASSERT_EQ(answer.value("code", 0), 200) << res.body;
  EXPECT_EQ(answer["data"], nlohmann::json::parse(R"({"dryRun":false,"applied":true,"added":0,"updated":1,
      "unchanged":2,"errors":0,"errorRows":[],"unknownColumns":[]})"));

  std::string want = before;
  const std::string oldLine = "|u7|-|-|0.0|5.0|9.9|-|0|";
  const size_t second = want.find('\n') + 1;
  const size_t at = want.find(oldLine, second);
  ASSERT_NE(at, std::string::npos) << want;
  want.replace(at, oldLine.size(), "|u7|-|-|0.0|5.0|12.5|-|0|");
  EXPECT_EQ(wholeStock(svc.dbPath()), want);
  EXPECT_NE(svc.process().stderrText().find("商品导入已写入: 新增0, 更新1, 未变2, 错误0 (CSV GB18030, 3行)\n"),
            std::string::npos)
      << svc.process().stderrText();
}

// The own routes' contract: another site's form is refused and changes nothing, no CORS headers,
// POST only, the key when one is set.
TEST(Import, OwnRouteContract) {
  const std::string key = "k3y-import-0123456789abcdef";
  RunningService svc("api_key: " + key + "\n");
  const std::pair<std::string, std::string> withKey = {"X-Api-Key", key};
  auto registered = httpRequest(svc.port(), "POST", "/api/goods/query",
                                {withKey, {"Content-Type", "application/x-www-form-urlencoded"}},
                                "isbn=1&out_id=A1&min_price=2");
  ASSERT_EQ(registered.status, 200);
  const std::string file = "out_id,min_price\nA1,30\n";
  for (const char* type : {"application/x-www-form-urlencoded", "multipart/form-data; boundary=b", "text/plain"}) {
    auto form = httpRequest(svc.port(), "POST", "/api/goods/import",
                            {withKey, {"Content-Type", type}, {"Origin", "https://other.example"}}, file);
    EXPECT_EQ(form.body.rfind("{\"code\":400,\"message\":\"Content-Type: must be text/csv", 0), 0u) << form.body;
    EXPECT_FALSE(form.hasCorsHeader()) << type;
  }
  EXPECT_EQ(httpRequest(svc.port(), "GET", "/api/goods/import", {withKey}).body,
            "{\"code\":405,\"message\":\"method: use POST\"}\n");
  EXPECT_EQ(httpRequest(svc.port(), "POST", "/api/goods/import", {{"Content-Type", "text/csv"}}, file).status, 401);
  EXPECT_EQ(firstRow(svc.dbPath(), "SELECT min_price FROM goods_pricing"), "2.0");

  auto dry = httpRequest(svc.port(), "POST", "/api/goods/import?dryRun=1", {withKey, {"Content-Type", "text/csv"}},
                         file);
  EXPECT_EQ(dry.body,
            "{\"code\":200,\"message\":\"success\",\"data\":{\"dryRun\":true,\"applied\":false,\"added\":0,"
            "\"updated\":1,\"unchanged\":0,\"errors\":0,\"errorRows\":[],\"unknownColumns\":[]}}\n");
  EXPECT_FALSE(dry.hasCorsHeader());
  EXPECT_EQ(firstRow(svc.dbPath(), "SELECT min_price FROM goods_pricing"), "2.0");
}

}  // namespace
}  // namespace pricing::testing
