#pragma once

#include <string_view>

#include "common/error.hpp"
#include "sheet/table.hpp"
#include "sheet/zip_archive.hpp"

namespace pricing::sheet {

// An Excel workbook (.xlsx, as Excel, WPS, LibreOffice and the export write it), into the rows of a
// Table: the first sheet in the workbook's order of tabs, found through the workbook and its
// relationships, whatever its entry in the zip is called.
//
// Cells, in UTF-8:
//   shared and inline strings: their text (rich text's runs joined, phonetic guides left out, the
//     _xHHHH_ escapes of control characters decoded);
//   numbers: the shortest plain digits that read back as the same number, never in exponent form:
//     an ISBN a program stored as the number 9.787020002207E12 reads "9787020002207";
//   numbers whose cell has a date format: "YYYY-MM-DD", with " HH:MM:SS" when there is a time;
//   a formula: the value the program last computed and saved with it (the formula is not run);
//   booleans "TRUE"/"FALSE", errors as shown ("#N/A").
// Rows are numbered as the program shows them; a row whose cells are all empty is left out, and
// the empty cells at a row's end are dropped, as readCsv does.
//
// Bounded: the zip by ZipLimits (unpacked size, entries), the table by TableLimits; the shared
// strings count as cells. The entries are read as they unpack, never whole.
// Errors, "读取Excel文件失败: " and the zip's or the XML's reason, or "工作簿中没有工作表",
// "单元格 A1 引用了不存在的共享字符串", "超过 N 行" / "超过 N 个单元格".
Result<Table> readXlsx(std::string_view bytes, const TableLimits& limits = {}, const ZipLimits& zipLimits = {});

}  // namespace pricing::sheet
