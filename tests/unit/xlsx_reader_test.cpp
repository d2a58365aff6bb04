/*
 * Feeds small workbooks, built in memory as zip bytes from hand-written sheet XML, to readXlsx and
 * checks what comes back. One table of cases covers files that are read, where the rows are
 * reduced to line number and cell texts and compared exactly. A second covers files that are
 * refused, where the error message has to contain the expected text. A last test settles which
 * sheet is read when a workbook has two. The cases share only constant XML pieces, so they can be
 * added or reordered freely.
 */
#include "sheet/xlsx_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/zip_fixture.hpp"

namespace pricing::sheet {
namespace {

using testing::sheetXml;
using testing::XlsxFiles;
using testing::xlsxOf;
using testing::zipOf;

// A row as the tests compare it. The defaulted equality lets whole vectors of rows go into
// EXPECT_EQ, so a missing row, a wrong line number and an extra empty cell all fail alike.
struct Line {
  int64_t line;
  std::vector<std::string> cells;
  bool operator==(const Line&) const = default;
};

void PrintTo(const Line& l, std::ostream* os) {
  *os << l.line << ":[";
  for (const auto& c : l.cells) *os << "<" << c << ">";
  *os << "]";
}

std::vector<Line> linesOf(const Table& t) {
  std::vector<Line> out;
  for (const Row& r : t.rows) out.push_back({r.line, r.cells});
  return out;
}

// Has to stay defined above kStyles, which is built from it at start-up: within one file such
// constants are initialised in the order they are written.
const std::string kSpreadsheetNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

// The items go in as raw XML, so a caller escapes its own text. Cells refer to them by position,
// counted from 0 in the order given.
std::string sharedStringsXml(const std::string& items) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><sst xmlns=")" + kSpreadsheetNs + R"(">)" + items + "</sst>";
}

// Style 0 is plain; 1 Excel's built-in date (14); 2 a format of the sheet's own with a time; 3 the
// built-in Chinese date "yyyy年m月d日" (31); 4 an amount with a currency sign in quotes (no date).
const std::string kStyles =
    R"(<?xml version="1.0" encoding="UTF-8"?><styleSheet xmlns=")" + kSpreadsheetNs +
    R"(">)"
    R"(<numFmts count="2"><numFmt numFmtId="164" formatCode="yyyy/mm/dd\ hh:mm"/>)"
    R"(<numFmt numFmtId="165" formatCode="&quot;¥&quot;#,##0.00;[Red]\-&quot;¥&quot;#,##0.00"/></numFmts>)"
    R"(<cellStyleXfs count="1"><xf numFmtId="14"/></cellStyleXfs>)"
    R"(<cellXfs count="5"><xf numFmtId="0"/><xf numFmtId="14"/><xf numFmtId="164"/>)"
    R"(<xf numFmtId="31"/><xf numFmtId="165"/></cellXfs></styleSheet>)";

// What each kind of cell a program saves reads as.
TEST(XlsxReader, CellsReadAsTheProgramShowsThem) {
  struct Case {
    const char* name;
    XlsxFiles files;
    std::vector<Line> want;
  };
  // Serial 45352 is 2024-03-01 counted from 1900; the 1904 calendar starts 1462 days later, so
  // 43890 there is the same day. The .5 in 46374.5 is half a day, hence 12:00:00. The one format
  // under cellStyleXfs in kStyles is a decoy: a reader counting it among the cell formats would
  // shift the indexes by one and show A1 as a plain number. The formula without a saved value, D1,
  // is last in its row and drops off as a trailing empty; row 3, holding only a styled empty cell,
  // gives no row at all.
  const Case cases[] = {
      {"shared strings, rich text joined and phonetic guides left out",
       {.sheet = sheetXml(R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c></row>)"
                          R"(<row r="2"><c r="A2" t="s"><v>2</v></c><c r="B2" t="s"><v>0</v></c></row>)"),
        .sharedStrings =
            sharedStringsXml(R"(<si><t>isbn</t></si><si><t>书名</t></si>)"
                             R"(<si><r><rPr><b/></rPr><t>红楼</t></r><r><t xml:space="preserve">梦 </t></r>)"
                             R"(<rPh sb="0" eb="2"><t>こうろう</t></rPh></si>)")},
       {{1, {"isbn", "书名"}}, {2, {"红楼梦 ", "isbn"}}}},
      {"inline strings, and the escape of a control character",
       {.sheet = sheetXml(R"(<row r="1"><c r="A1" t="inlineStr"><is><t>out_id</t></is></c></row>)"
                          R"(<row r="2"><c r="A2" t="inlineStr"><is><t>00123</t></is></c></row>)"
                          R"(<row r="3"><c r="A3" t="inlineStr"><is><t>a_x000D_b</t></is></c></row>)")},
       {{1, {"out_id"}}, {2, {"00123"}}, {3, {"a\rb"}}}},
      {"numbers: whole, with a fraction, and a float's noise",
       {.sheet =
            sheetXml(R"(<row r="1"><c r="A1"><v>12</v></c><c r="B1" t="n"><v>12.50</v></c>)"
                     R"(<c r="C1"><v>0</v></c><c r="D1"><v>30.300000000000001</v></c><c r="E1"><v>-3</v></c></row>)")},
       {{1, {"12", "12.5", "0", "30.3", "-3"}}}},
      {"a large ISBN the program stored as a number comes back as its digits",
       {.sheet = sheetXml(R"(<row r="1"><c r="A1"><v>9.787020002207E12</v></c><c r="B1"><v>9787020002207</v></c>)"
                          R"(<c r="C1"><v>9.7870200022070007E+12</v></c></row>)")},
       {{1, {"9787020002207", "9787020002207", "9787020002207"}}}},
      {"dates by the cell's format: built in, the sheet's own with a time, Chinese; not an amount",
       {.sheet = sheetXml(R"(<row r="1"><c r="A1" s="1"><v>45352</v></c><c r="B1" s="2"><v>46374.5</v></c>)"
                          R"(<c r="C1" s="3"><v>45352</v></c><c r="D1" s="4"><v>45352</v></c>)"
                          R"(<c r="E1" t="d"><v>2024-03-01T08:15:00</v></c></row>)"),
        .styles = kStyles},
       {{1, {"2024-03-01", "2026-12-18 12:00:00", "2024-03-01", "45352", "2024-03-01 08:15:00"}}}},
      {"dates of a workbook counting from 1904",
       {.sheet = sheetXml(R"(<row r="1"><c r="A1" s="1"><v>43890</v></c></row>)"),
        .styles = kStyles,
        .workbook =
            R"(<workbook xmlns=")" + kSpreadsheetNs +
            R"(" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
            R"(<workbookPr date1904="1"/><sheets><sheet name="a" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
       {{1, {"2024-03-01"}}}},
      {"a formula gives the value saved with it; a text result too",
       {.sheet =
            sheetXml(R"(<row r="1"><c r="A1"><f>B1*2</f><v>24</v></c><c r="B1"><v>12</v></c>)"
                     R"(<c r="C1" t="str"><f>TEXT(B1,"0")&amp;"x"</f><v>12x</v></c><c r="D1"><f>NOW()</f></c></row>)")},
       {{1, {"24", "12", "12x"}}}},
      {"empty rows and cells: rows keep their numbers, gaps stay, trailing empties go",
       {.sheet = sheetXml(R"(<row r="1"><c r="A1" t="inlineStr"><is><t>a</t></is></c><c r="C1"><v>3</v></c>)"
                          R"(<c r="D1" t="inlineStr"><is><t></t></is></c></row><row r="2"/>)"
                          R"(<row r="3"><c r="A3" s="1"/></row><row r="5"><c r="B5" t="b"><v>1</v></c></row>)")},
       {{1, {"a", "", "3"}}, {5, {"", "TRUE"}}}},
      {"a prefixed namespace and cells without positions",
       {.sheet = R"(<x:worksheet xmlns:x=")" + kSpreadsheetNs +
                 R"("><x:sheetData><x:row><x:c t="inlineStr">)"
                 R"(<x:is><x:t>a</x:t></x:is></x:c><x:c><x:v>2</x:v></x:c></x:row></x:sheetData></x:worksheet>)"},
       {{1, {"a", "2"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The assertion below leaves the whole test when a file cannot be read, so later cases do not
    // run; a mere difference in the rows lets the loop go on.
    auto table = readXlsx(xlsxOf(c.files));
    ASSERT_TRUE(table) << table.error().message();
    EXPECT_EQ(linesOf(*table), c.want);
  }
}

// Files the reader refuses, each with its reason, and never by taking the machine's memory, reading
// a file it was pointed at, or fetching anything.
TEST(XlsxReader, RefusesBrokenHostileAndOversizedFiles) {
  testing::TempDir dir;
  // A real file with a known marker: a reader that did resolve the external entity would bring the
  // marker into its output, where it can be searched for.
  const auto secret = dir.write("secret.txt", "SECRET-MARKER");
  const std::string ok = sheetXml(R"(<row r="1"><c r="A1" t="inlineStr"><is><t>isbn</t></is></c></row>)");
  // The intact workbook from which the cut and the damaged cases are made. A zip keeps its
  // directory at the end, so half the bytes have none.
  const std::string whole = xlsxOf({.sheet = ok});
  // Two MiB of one letter deflates to a few kilobytes.
  const std::string bomb = xlsxOf({.sheet = sheetXml(R"(<row r="1"><c r="A1" t="inlineStr"><is><t>)" +
                                                     std::string(2 << 20, 'a') + "</t></is></c></row>")});
  const std::string external =
      R"(<?xml version="1.0"?><!DOCTYPE worksheet [<!ENTITY e SYSTEM "file://)" + secret.string() +
      R"(">]><worksheet xmlns=")" + kSpreadsheetNs +
      R"("><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>&e;</t></is></c></row></sheetData></worksheet>)";
  // Small on purpose: a is 10 letters, b 100 and c 1000, so no size limit is near and the refusal
  // has to come from the document type declaration itself.
  const std::string laughs =
      R"(<?xml version="1.0"?><!DOCTYPE sst [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">)"
      R"(<!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">]><sst xmlns=")" +
      kSpreadsheetNs + R"("><si><t>&c;</t></si></sst>)";
  std::vector<std::pair<std::string, std::string>> many;
  // Twelve differently named entries, against the limit of 10 that the case sets.
  for (int i = 0; i < 12; ++i) many.emplace_back("f" + std::to_string(i), "x");
  struct Case {
    const char* name;
    std::string bytes;
    // Empty braces leave the default limits in place; a case sets just the limit it is about.
    ZipLimits zipLimits;
    TableLimits tableLimits;
    std::string message;
  };
  // The limits sit well below what the files hold: the bomb unpacks to over 2 MiB against a cap of
  // 1 MiB, and three rows stand against a limit of 1. Column XFD is number 16384 (24*676 + 6*26 +
  // 4), so a single filled cell there passes the limit of 1000 cells through the empty ones before
  // it.
  const Case cases[] = {
      {"a zip cut short", whole.substr(0, whole.size() / 2), {}, {}, "读取Excel文件失败: 不是有效的 zip 文件"},
      {"a zip whose data is damaged",
       [&] {
         std::string b = whole;
         // Inside the sheet's deflated data, just past the name in its local header.
         const size_t data = b.find("xl/worksheets/sheet1.xml") + 24;
         // Flips ten bytes in place. XOR with a nonzero value changes every one of them, while the
         // length and the offsets in the zip's directory stay right, so the archive still opens
         // and the fault shows only in the entry's data.
         for (size_t i = data + 2; i < data + 12; ++i) b[i] = static_cast<char>(b[i] ^ 0x5A);
         return b;
       }(),
       {},
       {},
       "已损坏"},
      {"a zip that is no workbook",
       zipOf({{"hello.txt", "hi"}}),
       {},
       {},
       "读取Excel文件失败: 文件不是 Excel 工作簿（缺少 xl/workbook.xml）"},
      {"a zip bomb, at the cap", bomb, {.unpackedBytes = 1 << 20}, {}, "读取Excel文件失败: zip 文件解压后超过 1 MiB"},
      {"too many entries", zipOf(many), {.entries = 10}, {}, "读取Excel文件失败: zip 文件的条目超过 10 个"},
      {"an external entity",
       xlsxOf({.sheet = external}),
       {},
       {},
       "读取Excel文件失败: xl/worksheets/sheet1.xml 含有文档类型声明(DOCTYPE)，不予读取"},
      {"entities that expand",
       xlsxOf({.sheet = ok, .sharedStrings = laughs}),
       {},
       {},
       "读取Excel文件失败: xl/sharedStrings.xml 含有文档类型声明(DOCTYPE)，不予读取"},
      {"an entity never declared",
       xlsxOf({.sheet = sheetXml(R"(<row><c t="inlineStr"><is><t>&e;</t></is></c></row>)")}),
       {},
       {},
       "读取Excel文件失败: xl/worksheets/sheet1.xml 不是有效的 XML (第 1 行: undefined entity)"},
      {"a shared string that is not there",
       xlsxOf({.sheet = sheetXml(R"(<row r="1"><c r="B1" t="s"><v>7</v></c></row>)"),
               .sharedStrings = sharedStringsXml("<si><t>a</t></si>")}),
       {},
       {},
       "读取Excel文件失败: 单元格 B1 引用了不存在的共享字符串"},
      {"rows past the limit",
       xlsxOf({.sheet = sheetXml(R"(<row r="1"><c><v>1</v></c></row><row r="2"><c><v>1</v></c></row>)"
                                 R"(<row r="3"><c><v>1</v></c></row>)")}),
       {},
       {.rows = 1, .cells = 100},
       "读取Excel文件失败: 超过 1 行"},
      {"a cell far to the right counts its empty cells",
       xlsxOf({.sheet = sheetXml(R"(<row r="1"><c r="XFD1"><v>1</v></c></row>)")}),
       {},
       {.rows = 10, .cells = 1000},
       "读取Excel文件失败: 超过 1000 个单元格"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table limits come before the zip limits here, the reverse of their order in Case.
    auto table = readXlsx(c.bytes, c.tableLimits, c.zipLimits);
    // The streamed part is evaluated only on failure, when there is a table to count rows of.
    ASSERT_FALSE(table) << linesOf(*table).size() << " rows";
    // A substring match, so a case may give only the part of the message that matters, as the
    // damaged zip does.
    EXPECT_NE(table.error().message().find(c.message), std::string::npos) << table.error().message();
    EXPECT_EQ(table.error().message().find("SECRET-MARKER"), std::string::npos);
  }
}

// The sheet passed in holds 1, so picking it would yield "1". The expected text comes instead from
// the other sheet, which shows that the order of the tabs in the workbook decides, not the entry
// name or the sheetId.
TEST(XlsxReader, TheFirstSheetIsTheFirstTabWhateverItsEntryIsCalled) {
  // The workbook lists the sheet of rId2 first: its tab is the first the seller sees.
  const std::string workbook =
      R"(<workbook xmlns=")" + kSpreadsheetNs +
      R"(" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)"
      R"(<sheet name="mine" sheetId="2" r:id="rId2"/><sheet name="a" sheetId="1" r:id="rId1"/>)"
      "</sheets></workbook>";
  auto table = readXlsx(xlsxOf({.sheet = sheetXml(R"(<row r="1"><c><v>1</v></c></row>)"), .workbook = workbook}));
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_EQ(linesOf(*table), (std::vector<Line>{{1, {"second sheet"}}}));
}

}  // namespace
}  // namespace pricing::sheet
