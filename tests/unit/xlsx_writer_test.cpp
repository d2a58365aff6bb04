/*
 * Writes a small workbook into a temporary directory through XlsxWriter, closes it, then parses
 * the file's bytes with readXlsx and compares headings, line numbers and cells with the expected
 * strings. One table of cases feeds both halves, so the row written from cases[i] is the one
 * checked at rows[i + 2]. The second test calls displayWidth directly and needs no workbook.
 */
#include "sheet/xlsx_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sheet/xlsx_reader.hpp"
#include "support/temp_dir.hpp"

namespace pricing::sheet {
namespace {

// A workbook written and read back by our own reader: each kind of cell comes back as the seller's
// program shows it, below the row of keys and the row of titles.
TEST(XlsxWriter, CellsComeBackAsWritten) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "out.xlsx").string();
  auto w = XlsxWriter::create(path, dir.str(), "图书",
                              {{"out_id", "外部编号", XlsxKind::text, 8},
                               {"query_index", "参考排位", XlsxKind::whole, 8},
                               {"min_price", "最低书价", XlsxKind::amount, 8},
                               {"created_at", "登记时间", XlsxKind::date, 20}});
  ASSERT_TRUE(w) << w.error().message();
  struct Case {
    const char* name;
    std::vector<XlsxCell> cells;
    std::vector<std::string> readBack;
  };
  // The byte 0xFF never occurs in UTF-8, so this cell must come back as "a" followed by U+FFFD,
  // the bytes EF BF BD.
  const std::string invalid = "a\xFF";
  const std::vector<Case> cases = {
      {"digits stay text; a whole number; an amount; a date and time",
       {{"00123", {}}, {{}, 3}, {{}, 12.5}, {"2024-06-01 11:59:58", {}}},
       {"00123", "3", "12.5", "2024-06-01 11:59:58"}},
      {"a 13-digit ISBN as text; a date alone",
       {{"9787020002207", {}}, {{}, {}}, {{}, 0}, {"2024-06-01", {}}},
       {"9787020002207", "", "0", "2024-06-01"}},
      {"a date column's text that is no date stays text; bytes that are not UTF-8",
       {{invalid, {}}, {{}, {}}, {{}, {}}, {"yesterday", {}}},
       {"a\xEF\xBF\xBD", "", "", "yesterday"}},
      {"a formula's look is only text", {{"=SUM(A1)", {}}}, {"=SUM(A1)"}},
  };
  for (const Case& c : cases) ASSERT_TRUE(w->addRow(c.cells)) << c.name;
  ASSERT_TRUE(w->close());

  auto table = readXlsx(testing::readFile(path));
  ASSERT_TRUE(table) << table.error().message();
  ASSERT_EQ(table->rows.size(), cases.size() + 2);
  EXPECT_EQ(table->rows[0].cells, (std::vector<std::string>{"out_id", "query_index", "min_price", "created_at"}));
  EXPECT_EQ(table->rows[1].cells, (std::vector<std::string>{"外部编号", "参考排位", "最低书价", "登记时间"}));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Rows are compared without trailing empty cells; empty cells between filled ones still count,
    // as in the ISBN row's second column.
    std::vector<std::string> want = cases[i].readBack;
    while (!want.empty() && want.back().empty()) want.pop_back();
    EXPECT_EQ(table->rows[i + 2].line, static_cast<int64_t>(i + 3));
    EXPECT_EQ(table->rows[i + 2].cells, want);
  }
}

TEST(XlsxWriter, ChineseTitlesCountTwiceInAColumnsWidth) {
  EXPECT_EQ(displayWidth("ISBN"), 4);
  // Width is not the byte count: these four characters take 12 bytes in UTF-8 but 8 columns.
  EXPECT_EQ(displayWidth("最低书价"), 8);
  EXPECT_EQ(displayWidth("Ａ1"), 3);  // a full-width letter
}

}  // namespace
}  // namespace pricing::sheet
