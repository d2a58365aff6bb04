#pragma once

#include <string_view>

#include "common/error.hpp"
#include "sheet/gb18030.hpp"
#include "sheet/table.hpp"

namespace pricing::sheet {

// The encodings a seller's CSV files come in.
enum class TextEncoding {
  utf8,         // what the export writes less its mark, and what LibreOffice writes by default
  utf8WithBom,  // the export's own files, and Excel's "CSV UTF-8"
  gb18030,      // Excel's and WPS's plain "CSV" on a Chinese Windows (GBK, which GB18030 holds)
};

// "UTF-8", "UTF-8 (BOM)", "GB18030".
const char* encodingName(TextEncoding encoding);

struct CsvTable {
  Table table;
  TextEncoding encoding = TextEncoding::utf8;
};

// A CSV file as spreadsheet programs write it, into the rows of a Table.
//
// Encoding: a file that starts with the UTF-8 byte order mark is UTF-8; one that is UTF-8
// throughout is UTF-8; any other is GB18030. A line feed never occurs inside a GB18030 character,
// so the line the message names is the line of the file.
// Lines: CRLF, LF or a lone CR end a row. Fields by RFC 4180: separated by commas; a field that
// starts with a quote runs to the closing quote, holding commas, line ends and doubled quotes (one
// quote each); text after its closing quote is kept as it is, as spreadsheets keep it. A quote
// elsewhere is an ordinary character.
// Cells: a "'" that the export put before a text a spreadsheet would run as a formula (see
// startsFormula) is taken off. Nothing else is changed: no blanks are trimmed.
// Rows: numbered as a spreadsheet shows them (a line break inside a quoted field stays in its
// row); a row whose cells are all empty is left out; the empty cells at a row's end are dropped.
//
// Errors, "读取CSV失败: " and, in the seller's words:
//   "文件是 UTF-16 编码…"            (Excel's "Unicode text": another format, refused by its mark)
//   "第N行既不是 UTF-8 也不是 GB18030 编码的文字"
//   "第N行开始的引号没有结束"
//   "超过 N 行" / "超过 N 个单元格"   (the limits)
Result<CsvTable> readCsv(std::string_view bytes, Gb18030Decoder& gb18030, const TableLimits& limits = {});

}  // namespace pricing::sheet
