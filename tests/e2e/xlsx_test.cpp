// The stock to Excel and back through the real program: the .xlsx export read as a program reads
// it, a floor edited and the sheet saved again, imported: only that floor changes. And the CSV
// export's spreadsheet form, whose digits survive a program and come back through the import.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sheet/xlsx_reader.hpp"
#include "support/csv_reader.hpp"
#include "support/service.hpp"
#include "support/sqlite_peek.hpp"
#include "support/zip_fixture.hpp"

namespace pricing::testing {
namespace {

// Every column of every book, in id order: equal means the stock is as it was.
std::string wholeStock(const std::string& db) {
  return firstRow(db,
                  "SELECT group_concat(id || '|' || isbn || '|' || book_name || '|' || author || '|' || publishing || "
                  "'|' || out_id || '|' || quality || '|' || query_index || '|' || user_id || '|' || "
                  "placeholder_down_price || '|' || min_shipping_fee || '|' || min_price || '|' || updated_at, "
                  "char(10)) FROM (SELECT * FROM goods_pricing ORDER BY id)");
}

std::string xmlEscaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

// A table saved again as a workbook the way a program would: texts as strings, the cells that
// read as numbers as numbers (an ISBN too, as a careless program stores it).
std::string savedAgain(const sheet::Table& table) {
  std::string rows;
  for (const sheet::Row& row : table.rows) {
    rows += "<row r=\"" + std::to_string(row.line) + "\">";
    for (const std::string& cell : row.cells) {
      const bool number =
          !cell.empty() && cell.find_first_not_of("0123456789.") == std::string::npos && cell.front() != '0';
      if (number)
        rows += "<c><v>" + cell + "</v></c>";
      else
        rows += "<c t=\"inlineStr\"><is><t xml:space=\"preserve\">" + xmlEscaped(cell) + "</t></is></c>";
    }
    rows += "</row>";
  }
  return xlsxOf({.sheet = sheetXml(rows)});
}

class XlsxRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::vector<std::string> forms = {
        "isbn=9787020002207&book_name=%E7%BA%A2%E6%A5%BC%E6%A2%A6&author=%E6%9B%B9%E9%9B%AA%E8%8A%B9"
        "&out_id=00123&user_id=0042&query_index=1&min_shipping_fee=5&min_price=9.9",
        "isbn=9787530212004&book_name=%E5%B9%B3%E5%87%A1%E7%9A%84%E4%B8%96%E7%95%8C&out_id=A2&user_id=u7"
        "&query_index=2&min_shipping_fee=5&min_price=20",
        "isbn=111&book_name=%3DSUM(A1)%26%3Cb%3E&out_id=-A3&user_id=u7&min_price=3.3",
    };
    for (const auto& form : forms) {
      auto r = svc.post("/api/goods/query", form);
      ASSERT_NE(r.body.find("\"code\":200"), std::string::npos) << r.body;
    }
  }

  nlohmann::json import(const std::string& query, const std::string& body, const std::string& type) {
    auto res = httpRequest(svc.port(), "POST", "/api/goods/import" + query, {{"Content-Type", type}}, body);
    auto parsed = nlohmann::json::parse(res.body, nullptr, false);
    EXPECT_EQ(parsed.is_object() ? parsed.value("code", 0) : 0, 200) << res.body;
    return parsed.is_object() ? parsed.value("data", nlohmann::json()) : nlohmann::json();
  }

  RunningService svc;
};

TEST_F(XlsxRoundTrip, ExportEditOneFloorImportOnlyThatFloorChanges) {
  const std::string before = wholeStock(svc.dbPath());
  auto exported = svc.get("/api/goods/export.xlsx");
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_EQ(exported.header("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_NE(exported.header("Content-Disposition").find("goods.xlsx"), std::string::npos);
  EXPECT_FALSE(exported.hasCorsHeader());  // an own route: another site's page cannot read the stock

  auto table = sheet::readXlsx(exported.body);
  ASSERT_TRUE(table) << table.error().message();
  ASSERT_EQ(table->rows.size(), 5u);  // keys, titles, three books
  const auto& keys = table->rows[0].cells;
  EXPECT_EQ(table->rows[1].cells[2], "书名");
  EXPECT_EQ(table->rows[1].cells[13], "最低书价");
  const auto at = [&](const char* key) { return std::find(keys.begin(), keys.end(), key) - keys.begin(); };
  // Newest first: the book with out_id 00123 is the last row.
  const auto& first = table->rows[4].cells;
  EXPECT_EQ(first[at("isbn")], "9787020002207");
  EXPECT_EQ(first[at("out_id")], "00123");
  EXPECT_EQ(first[at("user_id")], "0042");
  EXPECT_EQ(first[at("min_price")], "9.9");
  EXPECT_EQ(first[at("status")], "待定价");
  EXPECT_EQ(table->rows[2].cells[at("book_name")], "=SUM(A1)&<b>");
  EXPECT_EQ(first[at("created_at")].size(), 19u) << first[at("created_at")];

  // Saved back untouched: nothing to do.
  auto same =
      import("?dryRun=1", savedAgain(*table), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(same.value("unchanged", -1), 3) << same;
  EXPECT_EQ(same.value("errors", -1), 0) << same;

  // The floor of book 2 (the middle row) edited.
  table->rows[3].cells[at("min_price")] = "22.5";
  const std::string edited = savedAgain(*table);
  auto dry = import("?dryRun=1", edited, "application/octet-stream");
  EXPECT_EQ(dry.value("updated", -1), 1) << dry;
  EXPECT_EQ(dry.value("unchanged", -1), 2) << dry;
  EXPECT_EQ(dry.value("applied", true), false) << dry;
  EXPECT_EQ(wholeStock(svc.dbPath()), before);

  auto done = import("", edited, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(done.value("applied", false), true) << done;
  EXPECT_EQ(done.value("updated", -1), 1) << done;
  EXPECT_EQ(firstRow(svc.dbPath(), "SELECT min_price FROM goods_pricing WHERE id = 2"), "22.5");
  // Every other book as it was; book 2 changed in its floor (and its time of change) only.
  std::string after = wholeStock(svc.dbPath());
  auto rowOf = [](const std::string& stock, const char* id) {
    const size_t from = stock.find(std::string("\n") + id + "|");
    return stock.substr(from, stock.find('\n', from + 1) - from);
  };
  const std::string book2Before = rowOf(before, "2"), book2After = rowOf(after, "2");
  EXPECT_EQ(after.replace(after.find(book2After), book2After.size(), book2Before), before);
  std::string book2Edited = book2Before;
  book2Edited.replace(book2Edited.find("|20.0|"), 6, "|22.5|");
  EXPECT_EQ(book2After.substr(0, book2After.rfind('|')), book2Edited.substr(0, book2Edited.rfind('|')));
}

TEST_F(XlsxRoundTrip, HeadersInTheChosenLanguageAndBadParametersNamed) {
  auto en = sheet::readXlsx(svc.get("/api/goods/export.xlsx?lang=en").body);
  ASSERT_TRUE(en) << en.error().message();
  EXPECT_EQ(en->rows[1].cells[2], "Title");
  EXPECT_EQ(en->rows[1].cells[13], "Floor");
  EXPECT_EQ(en->rows[2].cells.back(), "waiting");
  auto filtered = sheet::readXlsx(svc.get("/api/goods/export.xlsx?q=00123").body);
  ASSERT_TRUE(filtered) << filtered.error().message();
  EXPECT_EQ(filtered->rows.size(), 3u);

  for (const char* target : {"/api/goods/export.xlsx?lang=fr", "/api/goods/export.csv?lang=fr"}) {
    auto bad = svc.get(target);
    EXPECT_EQ(bad.body, "{\"code\":400,\"message\":\"lang: zh or en\"}\n") << target;
  }
  auto badStatus = svc.get("/api/goods/export.xlsx?status=nope");
  EXPECT_NE(badStatus.body.find("\"code\":400"), std::string::npos) << badStatus.body;
}

// The CSV for a spreadsheet: Chinese titles, and the digits behind a tab, as Excel and WPS keep
// them and save them again; the same file imports back as no change at all.
TEST_F(XlsxRoundTrip, CsvInChineseKeepsTheDigitsAndImportsBackUnchanged) {
  auto exported = svc.get("/api/goods/export.csv?lang=zh");
  ASSERT_EQ(exported.status, 200);
  auto rows = parseCsv(std::string_view(exported.body).substr(3));
  ASSERT_TRUE(rows && rows->size() == 4) << exported.body;
  EXPECT_EQ((*rows)[0][1], "ISBN");
  EXPECT_EQ((*rows)[0][2], "书名");
  EXPECT_EQ((*rows)[3][1], "\t9787020002207");
  EXPECT_EQ((*rows)[3][5], "\t00123");
  EXPECT_EQ((*rows)[3][8], "\t0042");
  EXPECT_EQ((*rows)[3].back(), "待定价");
  EXPECT_EQ((*rows)[1][5], "'-A3");  // a text that would run as a formula keeps its guard

  auto back = import("?dryRun=1", exported.body, "text/csv");
  EXPECT_EQ(back.value("unchanged", -1), 3) << back;
  EXPECT_EQ(back.value("errors", -1), 0) << back;
  EXPECT_EQ(back.value("unknownColumns", nlohmann::json()), nlohmann::json::array()) << back;
}

}  // namespace
}  // namespace pricing::testing
