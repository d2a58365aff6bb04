#include "sheet/csv_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/csv_writer.hpp"

namespace pricing::sheet {
namespace {

using Cells = std::vector<std::string>;

struct Line {
  int64_t line;
  Cells cells;
  bool operator==(const Line&) const = default;
};

std::vector<Line> linesOf(const Table& t) {
  std::vector<Line> out;
  for (const Row& r : t.rows) out.push_back({r.line, r.cells});
  return out;
}

void PrintTo(const Line& l, std::ostream* os) {
  *os << l.line << ":[";
  for (const auto& c : l.cells) *os << "<" << c << ">";
  *os << "]";
}

Gb18030Decoder decoder() {
  auto d = Gb18030Decoder::open();
  if (!d) ADD_FAILURE() << d.error().message();
  return std::move(*d);
}

// The same sheet (a header with a Chinese name, a title with a character beyond GBK) in each
// encoding a seller's program writes, and the rows it reads as.
TEST(CsvReader, EncodingsSellersProgramsWrite) {
  // 红楼梦 in UTF-8 and GB18030, and U+2A6A5 (𪚥), outside GBK: four bytes in GB18030.
  const std::string utf8 = "id,书名\r\n1,红楼梦\xF0\xAA\x9A\xA5\r\n";
  const std::string gb = "id,\xCA\xE9\xC3\xFB\r\n1,\xBA\xEC\xC2\xA5\xC3\xCE\x98\x35\xEE\x37\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    TextEncoding encoding;
  };
  const Case cases[] = {
      {"UTF-8", utf8, TextEncoding::utf8},
      {"UTF-8 with its mark", "\xEF\xBB\xBF" + utf8, TextEncoding::utf8WithBom},
      {"GB18030", gb, TextEncoding::gb18030},
      {"GB18030 with its own mark", "\x84\x31\x95\x33" + gb, TextEncoding::gb18030},
  };
  const std::vector<Line> want = {{1, {"id", "书名"}}, {2, {"1", "红楼梦\xF0\xAA\x9A\xA5"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gb18030 = decoder();
    auto read = readCsv(c.bytes, gb18030);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->encoding, c.encoding);
    EXPECT_EQ(linesOf(read->table), want);
  }
}

// Fields and rows as RFC 4180 and the spreadsheets write them; the row numbers are those the
// spreadsheet shows.
TEST(CsvReader, QuotingLineEndsAndRowNumbers) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Line> rows;
  };
  const Case cases[] = {
      {"LF", "a,b\n1,2\n", {{1, {"a", "b"}}, {2, {"1", "2"}}}},
      {"CRLF", "a,b\r\n1,2\r\n", {{1, {"a", "b"}}, {2, {"1", "2"}}}},
      {"lone CR (old Mac)", "a,b\r1,2", {{1, {"a", "b"}}, {2, {"1", "2"}}}},
      {"no line end at the end", "a,b\r\n1,2", {{1, {"a", "b"}}, {2, {"1", "2"}}}},
      {"comma inside quotes", "\"红楼梦,上册\",2\n", {{1, {"红楼梦,上册", "2"}}}},
      {"doubled quotes", "\"曹\"\"雪\"\"芹\",x\n", {{1, {"曹\"雪\"芹", "x"}}}},
      {"quoted line breaks stay in their row",
       "a,\"x\r\ny\nz\"\r\nb,c\r\n",
       {{1, {"a", "x\r\ny\nz"}}, {2, {"b", "c"}}}},
      {"empty quoted field", "\"\",x\n", {{1, {"", "x"}}}},
      {"a quote inside a bare field is a character", "12\"3,x\n", {{1, {"12\"3", "x"}}}},
      {"text after a closing quote is kept", "\"ab\"cd,x\n", {{1, {"abcd", "x"}}}},
      {"blanks are kept", " a , b \n", {{1, {" a ", " b "}}}},
      {"empty rows are skipped but counted", "a\n\n,,\r\n\nb\n", {{1, {"a"}}, {5, {"b"}}}},
      {"empty cells at a row's end are dropped", "a,,b,,\n", {{1, {"a", "", "b"}}}},
      {"empty cells at the start stay", ",,c\n", {{1, {"", "", "c"}}}},
      {"nothing at all", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gb18030 = decoder();
    auto read = readCsv(c.text, gb18030);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(linesOf(read->table), c.rows);
  }
}

// Every text the export writes comes back as it was: its quoting undone, and the "'" it put before
// a formula taken off again. A "'" the seller wrote before other text stays.
TEST(CsvReader, ReadsBackWhatTheExportWrote) {
  const std::string texts[] = {"红楼梦",      "红楼梦,上册", "曹\"雪\"芹", "a\r\nb",  "=HYPERLINK(\"http://x\")",
                               "+1",          "-2+3",        "@SUM(A1)",   "\t=1",    "\r=1",
                               "=1,2",        "'quoted'",    "'",          "1-2",     "a b\tc"};
  std::string file;
  for (const std::string& t : texts) net::CsvWriter(file).text("x").text(t).endLine();
  auto gb18030 = decoder();
  auto read = readCsv(file, gb18030);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->table.rows.size(), std::size(texts));
  for (size_t i = 0; i < std::size(texts); ++i) {
    ASSERT_EQ(read->table.rows[i].cells.size(), 2u) << i;
    EXPECT_EQ(read->table.rows[i].cells[1], texts[i]) << i;
  }
}

// What is refused, and the line its message names.
TEST(CsvReader, RefusedFilesSayWhyAndWhere) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  const std::string notText = "既不是 UTF-8 也不是 GB18030 编码的文字";
  const Case cases[] = {
      {"a quote never closed", "a,b\n1,\"abc\n2,3\n", "读取CSV失败: 第2行开始的引号没有结束"},
      // 0x80 starts no character in either encoding.
      {"neither UTF-8 nor GB18030", "a\n\xBA\xEC\n\x80x\n", "读取CSV失败: 第3行" + notText},
      {"GB18030 cut short at the end", "a\n\xBA", "读取CSV失败: 第2行" + notText},
      {"a UTF-8 mark, then GBK", "\xEF\xBB\xBF" "a\nb\n\xBA\xEC\n", "读取CSV失败: 第3行" + notText},
      {"UTF-16 (Excel's Unicode text)", std::string("\xFF\xFEi\0d\0", 6),
       "读取CSV失败: 文件是 UTF-16 编码（Excel 的“Unicode 文本”），请另存为“CSV UTF-8”或“CSV”后再导入"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gb18030 = decoder();
    auto read = readCsv(c.bytes, gb18030);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.message);
  }
}

// A file past a limit is refused whole; one at the limit is read.
TEST(CsvReader, LimitsOfRowsAndCells) {
  const TableLimits limits{.rows = 2, .cells = 9};
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // "" when read
  };
  const Case cases[] = {
      {"header and two rows", "a,b,c\n1,2,3\n4,5,6\n", ""},
      {"a third row", "a\n1\n2\n3\n", "读取CSV失败: 超过 2 行"},
      {"empty rows do not count", "a\n\n1\n,,,\n2\n", ""},
      {"a tenth cell", "a,b,c\n1,2,3\n4,5,6,7\n", "读取CSV失败: 超过 9 个单元格"},
      {"empty cells at the end do not count", "a,b,c\n1,2,3\n4,5,6,,,,,,,,,,\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gb18030 = decoder();
    auto read = readCsv(c.text, gb18030, limits);
    if (*c.error) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), c.error);
    } else {
      EXPECT_TRUE(read) << read.error().message();
    }
  }
}

}  // namespace
}  // namespace pricing::sheet
