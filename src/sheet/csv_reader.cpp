#include "sheet/csv_reader.hpp"

#include <string>
#include <utility>
#include <vector>

#include "common/formula_guard.hpp"
#include "common/utf8.hpp"

namespace pricing::sheet {

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// The file's line (1-based) that holds byte `at`.
int64_t lineOf(std::string_view bytes, size_t at) {
  int64_t line = 1;
  for (size_t i = 0; i < at && i < bytes.size(); ++i)
    if (bytes[i] == '\n') ++line;
  return line;
}

std::unexpected<Error> refused(const std::string& why) { return fail("读取CSV失败: " + why); }

std::string notText(int64_t line) { return "第" + std::to_string(line) + "行既不是 UTF-8 也不是 GB18030 编码的文字"; }

// The first line that does not convert, once the whole text did not: its bytes alone are decoded,
// line by line, which costs nothing on the way of a file that converts.
int64_t firstBadGb18030Line(std::string_view bytes, Gb18030Decoder& gb18030) {
  int64_t line = 1;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    if (!gb18030.toUtf8(bytes.substr(start, end - start))) return line;
    start = end + 1;
    ++line;
  }
  return line;
}

// Splits UTF-8 text into rows; see readCsv.
class CsvParser {
 public:
  CsvParser(std::string_view text, const TableLimits& limits) : s_(text), limits_(limits) {}

  Result<Table> rows() {
    Table table;
    int64_t line = 0;
    size_t cells = 0;
    size_t width = 0;
    while (i_ < s_.size()) {
      ++line;
      // Rows are about as wide as the one before: a row that grew one cell at a time would hold
      // room for up to twice its cells, which for a large file is most of the table's memory.
      std::vector<std::string> row;
      row.reserve(width);
      if (auto st = record(line, cells, row); !st) return std::unexpected(st.error());
      if (row.empty()) continue;
      if (row.capacity() > row.size() + row.size() / 4) row.shrink_to_fit();
      width = row.size();
      cells += row.size();
      // The header row is not counted.
      if (table.rows.size() > limits_.rows) return refused("超过 " + std::to_string(limits_.rows) + " 行");
      table.rows.push_back({line, std::move(row)});
    }
    return table;
  }

 private:
  // Reads one row's fields, through its line end. Empty cells are kept only once a cell with text
  // follows them, so that a row's trailing commas cost nothing, and the cells are counted as they
  // come (cellsBefore: those of the rows before), so that one huge row is refused before it is held.
  Status record(int64_t line, size_t cellsBefore, std::vector<std::string>& row) {
    size_t emptyCells = 0;
    while (true) {
      std::string cell;
      if (i_ < s_.size() && s_[i_] == '"') {
        ++i_;
        while (true) {
          const size_t quote = s_.find('"', i_);
          if (quote == std::string_view::npos) return refused("第" + std::to_string(line) + "行开始的引号没有结束");
          cell.append(s_.substr(i_, quote - i_));
          i_ = quote + 1;
          if (i_ >= s_.size() || s_[i_] != '"') break;
          cell += '"';
          ++i_;
        }
      }
      const size_t end = fieldEnd();
      cell.append(s_.substr(i_, end - i_));
      i_ = end;
      if (cell.empty()) {
        ++emptyCells;
      } else {
        if (cellsBefore + row.size() + emptyCells + 1 > limits_.cells)
          return refused("超过 " + std::to_string(limits_.cells) + " 个单元格");
        row.resize(row.size() + emptyCells);
        emptyCells = 0;
        if (cell.size() > 1 && cell.front() == kFormulaGuard && startsFormula(std::string_view(cell).substr(1)))
          cell.erase(0, 1);
        row.push_back(std::move(cell));
      }
      if (i_ >= s_.size()) return {};
      const char c = s_[i_++];
      if (c == ',') continue;
      if (c == '\r' && i_ < s_.size() && s_[i_] == '\n') ++i_;
      return {};
    }
  }

  // Where the field from i_ on ends: the next comma or line end, or the end of the text.
  size_t fieldEnd() const {
    const size_t end = s_.find_first_of(",\r\n", i_);
    return end == std::string_view::npos ? s_.size() : end;
  }

  std::string_view s_;
  const TableLimits& limits_;
  size_t i_ = 0;
};

}  // namespace

const char* encodingName(TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::utf8: return "UTF-8";
    case TextEncoding::utf8WithBom: return "UTF-8 (BOM)";
    case TextEncoding::gb18030: return "GB18030";
  }
  return "UTF-8";
}

Result<CsvTable> readCsv(std::string_view bytes, Gb18030Decoder& gb18030, const TableLimits& limits) {
  if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF"))
    return refused("文件是 UTF-16 编码（Excel 的“Unicode 文本”），请另存为“CSV UTF-8”或“CSV”后再导入");
  CsvTable out;
  std::string converted;
  std::string_view text = bytes;
  if (bytes.starts_with(kUtf8Bom)) {
    out.encoding = TextEncoding::utf8WithBom;
    text.remove_prefix(kUtf8Bom.size());
    if (const size_t bad = invalidUtf8At(text); bad < text.size()) return refused(notText(lineOf(text, bad)));
  } else if (invalidUtf8At(bytes) == bytes.size()) {
    out.encoding = TextEncoding::utf8;
  } else {
    out.encoding = TextEncoding::gb18030;
    auto utf8 = gb18030.toUtf8(bytes);
    if (!utf8) return refused(notText(firstBadGb18030Line(bytes, gb18030)));
    converted = std::move(*utf8);
    text = converted;
    // GB18030's own form of the byte order mark, which a few programs write.
    if (text.starts_with(kUtf8Bom)) text.remove_prefix(kUtf8Bom.size());
  }
  auto table = CsvParser(text, limits).rows();
  if (!table) return std::unexpected(table.error());
  out.table = std::move(*table);
  return out;
}

}  // namespace pricing::sheet
