#include "handler/stock_import.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pricing::handler {
namespace {

sheet::Table table(const std::vector<std::vector<std::string>>& rows) {
  sheet::Table t;
  int64_t line = 0;
  for (const auto& cells : rows) t.rows.push_back({++line, cells});
  return t;
}

std::string describe(const ImportError& e) {
  return std::to_string(e.line) + " " + e.column.value_or("-") + ": " + e.message;
}

std::vector<std::string> describe(const std::vector<ImportError>& errors) {
  std::vector<std::string> out;
  for (const auto& e : errors) out.push_back(describe(e));
  return out;
}

// The header: the export's names in any letter case, blanks around them; the export's own columns
// passed over quietly, names nobody knows listed once each; what refuses the whole file.
TEST(ImportSheet, HeaderNamesTheColumns) {
  struct Case {
    const char* name;
    std::vector<std::string> header;
    std::vector<std::string> unknown;
    const char* error;  // "" when read
  };
  const Case cases[] = {
      {"the export's header",
       {"id", "isbn", "book_name", "author", "publishing", "out_id", "quality", "query_index", "user_id", "price",
        "shipping_fee", "placeholder_down_price", "min_shipping_fee", "min_price", "final_price", "fail_count",
        "created_at", "updated_at", "status"},
       {},
       ""},
      {"case and blanks", {" ID ", "Min_Price"}, {}, ""},
      {"unknown names, each once, as written", {"id", "备注", "Colour", "", "备注"}, {"备注", "Colour"}, ""},
      {"a column twice", {"id", "min_price", "MIN_PRICE"}, {}, "列“min_price”出现了两次"},
      {"the titles in Chinese",
       {"ID", "ISBN", "书名", "作者", "出版社", "外部编号", "品相", "参考排位", "用户", "挂牌价", "运费", "占位降价",
        "最低运费", "最低书价", "最终价格", "失败次数", "登记时间", "更新时间", "状态"},
       {},
       ""},
      {"the titles in English, any case",
       {"id", "Title", "author", "Publisher", "out_id", "Condition", "User", "FLOOR", "Min. shipping", "Status"},
       {},
       ""},
      {"a key and its title are one column", {"min_price", "最低书价"}, {}, "列“min_price”出现了两次"},
      {"nothing to import",
       {"备注", "价钱"},
       {},
       "第一行没有可导入的列（列名应为 id, isbn, book_name, author, publishing, out_id, quality, query_index, "
       "user_id, placeholder_down_price, min_shipping_fee, min_price 之一）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sheet = readImportSheet(table({c.header}));
    if (*c.error) {
      ASSERT_FALSE(sheet);
      EXPECT_EQ(sheet.error().message(), c.error);
    } else {
      ASSERT_TRUE(sheet) << sheet.error().message();
      EXPECT_EQ(sheet->unknownColumns, c.unknown);
    }
  }
  auto empty = readImportSheet(sheet::Table{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "文件是空的");
}

// The answer names unknown headers without echoing a whole file back: each name cut, a hundred at
// most.
TEST(ImportSheet, UnknownNamesAreCutAndCapped) {
  std::vector<std::string> header = {"id", std::string(100, 'x')};
  for (int i = 0; i < 150; ++i) header.push_back("c" + std::to_string(i));
  auto sheet = readImportSheet(table({header}));
  ASSERT_TRUE(sheet) << sheet.error().message();
  ASSERT_EQ(sheet->unknownColumns.size(), 100u);
  EXPECT_EQ(sheet->unknownColumns[0], std::string(42, 'x') + "…(原文 100 字节)");
  EXPECT_EQ(sheet->unknownColumns[99], "c98");
}

// Each kind of cell: what it gives, or the error that keeps its row out.
TEST(ImportSheet, CellsReadByTheirColumn) {
  struct Case {
    const char* column;
    std::string cell;
    const char* error;  // "" when read
  };
  const Case cases[] = {
      {"id", "7", ""},
      {"id", "7.00", ""},
      {"id", "0", "不是商品的 id：“0”"},
      {"id", "7.5", "不是商品的 id：“7.5”"},
      {"id", "seven", "不是商品的 id：“seven”"},
      {"min_price", "12.50", ""},
      {"min_price", "1,234.5", ""},
      {"min_price", "十二", "不是数字：“十二”"},
      {"min_shipping_fee", "5元", "不是数字：“5元”"},
      {"query_index", "2", ""},
      {"query_index", "2.5", "不是整数：“2.5”"},
      {"book_name", std::string(1024, 'x'), ""},
      {"book_name", std::string(1025, 'x'), "太长：最多 1024 字节，这里有 1025 字节"},
      {"author", std::string(513, 'x'), "太长：最多 512 字节，这里有 513 字节"},
      {"isbn", "9787020002207", ""},
      {"isbn", "9.78702E+12",
       "“9.78702E+12”是表格程序把长数字改成的科学计数法，原来的数字已经丢失；请把这一列设为“文本”，填回原来的数字后再导入"},
      {"out_id", "1.23457E+15",
       "“1.23457E+15”是表格程序把长数字改成的科学计数法，原来的数字已经丢失；请把这一列设为“文本”，填回原来的数字后再导入"},
      {"book_name", "9.78702E+12", ""},  // a title may be anything
      {"isbn", "\t9787020002207", ""},    // the export's guard for spreadsheets
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " " + c.cell.substr(0, 20));
    auto sheet = readImportSheet(table({{c.column}, {c.cell}}));
    ASSERT_TRUE(sheet) << sheet.error().message();
    ASSERT_EQ(sheet->rows.size(), 1u);
    const ImportRow& row = sheet->rows[0];
    if (*c.error) {
      ASSERT_TRUE(row.error);
      EXPECT_EQ(describe(*row.error), "2 " + std::string(c.column) + ": " + c.error);
    } else {
      EXPECT_FALSE(row.error) << describe(*row.error);
    }
  }
}

// The export's sheets: the keys in a first row, the titles in the seller's language below; the
// digits of number-like texts behind a tab, which the import takes off. A row below the header that
// merely holds a title somewhere else is data.
TEST(ImportSheet, KeysThenTitlesAndGuardedDigits) {
  auto sheet = readImportSheet(table({{"id", "isbn", "out_id", "book_name", "status"},
                                      {"ID", "ISBN", "外部编号", "书名", "状态"},
                                      {"3", "\t9787020002207", "\t00123", "\t红楼梦"},
                                      {"4", "", "", "书名"}}));
  ASSERT_TRUE(sheet) << sheet.error().message();
  ASSERT_EQ(sheet->rows.size(), 2u);
  EXPECT_EQ(sheet->rows[0].line, 3);
  EXPECT_EQ(sheet->rows[0].values.isbn, "9787020002207");
  EXPECT_EQ(sheet->rows[0].values.outId, "00123");
  EXPECT_EQ(sheet->rows[0].values.bookName, "\t红楼梦");  // a text, not digits: as written
  EXPECT_EQ(sheet->rows[1].values.bookName, "书名");
}

// A bad cell's error names its column as the seller's header does.
TEST(ImportSheet, ErrorsNameTheColumnAsTheHeaderDoes) {
  auto sheet = readImportSheet(table({{"ID", " 最低书价 "}, {"1", "十二"}}));
  ASSERT_TRUE(sheet) << sheet.error().message();
  ASSERT_TRUE(sheet->rows[0].error);
  EXPECT_EQ(describe(*sheet->rows[0].error), "2 最低书价: 不是数字：“十二”");
}

// What the cells give: only the non-empty ones (an empty amount leaves the book's as it is, rather
// than making it 0), and nothing from the export's own columns or those right of the header.
TEST(ImportSheet, EmptyCellsGiveNothing) {
  auto sheet = readImportSheet(table({{"id", "isbn", "min_price", "final_price", "query_index"},
                                      {"3", "", "  ", "99", "", "extra"},
                                      {"4", "978", "9.9"}}));
  ASSERT_TRUE(sheet) << sheet.error().message();
  ASSERT_EQ(sheet->rows.size(), 2u);
  EXPECT_EQ(sheet->rows[0].id, 3);
  EXPECT_TRUE(sheet->rows[0].values.empty());
  EXPECT_EQ(sheet->rows[1].id, 4);
  EXPECT_EQ(sheet->rows[1].values.isbn, "978");
  EXPECT_EQ(sheet->rows[1].values.minPrice, 9.9);
  EXPECT_FALSE(sheet->rows[1].values.queryIndex);
}

model::Book stored(int64_t id, const std::string& outId, std::optional<double> minPrice) {
  model::Book b;
  b.id = id;
  b.isbn = "978" + std::to_string(id);
  b.bookName = "书" + std::to_string(id);
  b.outId = outId;
  b.queryIndex = 1;
  b.minPrice = minPrice;
  return b;
}

// How each row finds its book, against a stock of books 1 and 2 (out_ids A1, A2), 3 (no floor)
// and 4 and 5, which share the out_id DUP.
TEST(ImportPlan, RowsFindTheirBooksOrAreAdded) {
  repository::ImportLookup stock;
  for (const model::Book& b : {stored(1, "A1", 9.9), stored(2, "A2", 9.9), stored(3, "A3", std::nullopt),
                               stored(4, "DUP", 9.9), stored(5, "DUP", 9.9)})
    stock.byId.emplace(b.id, b);
  stock.idsByOutId = {{"A1", {1}}, {"A2", {2}}, {"A3", {3}}, {"DUP", {4, 5}}, {"NEW", {}}};

  auto sheet = readImportSheet(table({
      {"id", "out_id", "isbn", "min_price", "query_index"},
      {"1", "", "9781", "9.90", "1"},  // 2: what book 1 has already
      {"2", "", "", "12.5"},           // 3: a new floor
      {"", "A3", "", "8"},             // 4: found by its out_id; a floor where it had none
      {"99", "", "", "8"},             // 5: no such book
      {"", "A1", "", "7"},             // 6: book 1 again, through its out_id
      {"", "DUP", "", "7"},            // 7: two books have it
      {"", "NEW", "978x", "6"},        // 8: a new book
      {"", "NEW", "978y", "6"},        // 9: a second new book with the same out_id
      {"", "", "", "6"},               // 10: neither found nor enough for a new book
      {"", "", "978z"},                // 11: a new book without an out_id
      {"2", "", "", "abc"},            // 12: a cell that does not read
      {"1", "B1", "", "", "3"},        // 13: book 1 a second time
  }));
  ASSERT_TRUE(sheet) << sheet.error().message();
  const ImportKeys keys = importKeys(*sheet);
  EXPECT_EQ(keys.ids, (std::vector<int64_t>{1, 2, 99, 1}));
  EXPECT_EQ(keys.outIds, (std::vector<std::string>{"A3", "A1", "DUP", "NEW", "NEW"}));

  const ImportPlan plan = planImport(*sheet, stock);
  EXPECT_EQ(plan.added, 2);
  EXPECT_EQ(plan.updated, 2);
  EXPECT_EQ(plan.unchanged, 1);
  EXPECT_EQ(describe(plan.errors), (std::vector<std::string>{
                                       "5 id: 没有 id 为 99 的商品",
                                       "6 out_id: 与第 2 行是同一本商品（id 1）",
                                       "7 out_id: 有 2 本商品的 out_id 都是“DUP”，无法确定要改哪一本；请填上这一行的 id",
                                       "9 out_id: 与第 8 行新增的商品 out_id 相同",
                                       "10 -: 没有找到要修改的商品，新增商品需要填写 isbn 或 book_name",
                                       "12 min_price: 不是数字：“abc”",
                                       "13 id: 与第 2 行是同一本商品（id 1）",
                                   }));
  // Each update sets only what differs.
  ASSERT_EQ(plan.writes.updates.size(), 2u);
  EXPECT_EQ(plan.writes.updates[0].first, 2);
  EXPECT_EQ(plan.writes.updates[0].second.minPrice, 12.5);
  EXPECT_FALSE(plan.writes.updates[0].second.isbn);
  EXPECT_EQ(plan.writes.updates[1].first, 3);
  EXPECT_EQ(plan.writes.updates[1].second.minPrice, 8);
  EXPECT_FALSE(plan.writes.updates[1].second.outId);
  // New books as a registration stores them: what is not given is empty, or 0.
  ASSERT_EQ(plan.writes.additions.size(), 2u);
  const model::Book& added = plan.writes.additions[0];
  EXPECT_EQ(added.isbn, "978x");
  EXPECT_EQ(added.outId, "NEW");
  EXPECT_EQ(added.bookName, "");
  EXPECT_EQ(added.queryIndex, 0);
  EXPECT_EQ(added.floor(), 6);
  EXPECT_EQ(added.leastShipping(), 0);
  EXPECT_EQ(plan.writes.additions[1].isbn, "978z");
}

}  // namespace
}  // namespace pricing::handler
