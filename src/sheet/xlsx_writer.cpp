/*
 * Streams rows into a one-sheet Excel workbook without holding them all in memory. create() opens
 * the workbook, builds the formats and writes the two heading rows; addRow() appends below them;
 * close() sets the filter range and has libxlsxwriter assemble the file. They share one State,
 * which carries the next free row and the format of each column. In constant-memory mode a row
 * that was left cannot be written again, so everything goes strictly from the top down, and
 * addRow() must not follow close().
 */
#include "sheet/xlsx_writer.hpp"

#include <xlsxwriter.h>

#include <algorithm>
#include <cstdio>

#include "common/utf8.hpp"

namespace pricing::sheet {

namespace {

// Only releases memory: workbook_close is what assembles the file, so a writer dropped before
// close() produces no workbook.
struct WorkbookFree {
  void operator()(lxw_workbook* w) const { lxw_workbook_free(w); }
};
using WorkbookHandle = std::unique_ptr<lxw_workbook, WorkbookFree>;

std::unexpected<Error> xlsxError(lxw_error e) { return fail(std::string("xlsx: ") + lxw_strerror(e)); }

// "YYYY-MM-DD HH:MM:SS", "YYYY-MM-DDTHH:MM:SS..." or "YYYY-MM-DD" as a date cell's value.
std::optional<lxw_datetime> parseDateTime(std::string_view s) {
  lxw_datetime d{};
  int n = 0;
  // 19 characters hold a full date and time. A fraction or zone after them is dropped, not
  // converted: "2024-05-01T10:20:30.5Z" is read as 10:20:30.
  const std::string text(s.substr(0, 19));
  // %n reports how many characters were consumed; requiring 10 rejects unpadded dates: "2024-5-1"
  // yields three numbers but ends at 8.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &d.year, &d.month, &d.day, &n) != 3 || n != 10) return std::nullopt;
  if (text.size() > 10) {
    // Read into ints first, since lxw_datetime holds the seconds as a double, which %d cannot
    // fill. A time without seconds ("10:20") gives two numbers, not three, and is refused.
    int h = 0, m = 0, sec = 0, k = 0;
    if ((text[10] != ' ' && text[10] != 'T') ||
        std::sscanf(text.c_str() + 11, "%2d:%2d:%2d%n", &h, &m, &sec, &k) != 3 || k != 8)
      return std::nullopt;
    d.hour = h;
    d.min = m;
    d.sec = sec;
  }
  if (d.year < 1900 || d.year > 9999 || d.month < 1 || d.month > 12 || d.day < 1 || d.day > 31 || d.hour > 23 ||
      d.min > 59 || d.sec > 59)
    return std::nullopt;
  return d;
}

// Text as XML can hold it: bytes that are not UTF-8 become U+FFFD, as in the JSON answers.
std::string validUtf8(std::string_view s) {
  if (invalidUtf8At(s) == s.size()) return std::string(s);
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    const size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      // One replacement for each bad byte, then decoding resumes at the next, so valid text behind
      // it is kept: "a", 0xFF, "b" becomes "a", U+FFFD, "b".
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace

double displayWidth(std::string_view utf8) {
  double width = 0;
  size_t i = 0;
  while (i < utf8.size()) {
    char32_t cp = 0;
    const size_t n = decodeUtf8(utf8.substr(i), cp);
    // A byte that does not decode is stepped over alone, so the loop cannot stall.
    i += n == 0 ? 1 : n;
    // CJK, the full-width forms and Hangul take two columns in the fonts spreadsheets use.
    const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                      (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                      (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                      (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x20000 && cp <= 0x3FFFD);
    // "ISBN编号" comes to 4 + 2 * 2 = 8.
    width += wide ? 2 : 1;
  }
  return width;
}

// Held through a pointer so that its address survives a move of the writer: libxlsxwriter points
// into tempDir, and a short string keeps its characters inside the string object itself.
struct XlsxWriter::State {
  WorkbookHandle workbook;
  lxw_worksheet* sheet = nullptr;  // owned by the workbook
  std::vector<XlsxColumn> columns;
  std::vector<lxw_format*> formats;  // by column; owned by the workbook
  std::string tempDir;               // libxlsxwriter keeps the pointer
  // Counted from 0, as libxlsxwriter does; create() fills rows 0 and 1.
  lxw_row_t nextRow = 2;
  bool closed = false;
};

XlsxWriter::XlsxWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is complete, because unique_ptr cannot delete an incomplete type.
XlsxWriter::~XlsxWriter() = default;
XlsxWriter::XlsxWriter(XlsxWriter&&) noexcept = default;
XlsxWriter& XlsxWriter::operator=(XlsxWriter&&) noexcept = default;

Result<XlsxWriter> XlsxWriter::create(const std::string& path, const std::string& tempDir, std::string_view sheetName,
                                      std::vector<XlsxColumn> columns) {
  auto s = std::make_unique<State>();
  s->tempDir = tempDir;
  s->columns = std::move(columns);
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  options.tmpdir = s->tempDir.data();
  // 100,000 books stay far below 4 GiB unpacked, but a larger stock must not make a broken file.
  options.use_zip64 = LXW_TRUE;
  s->workbook.reset(workbook_new_opt(path.c_str(), &options));
  if (!s->workbook) return fail("xlsx: cannot create " + path);
  const std::string name(sheetName);
  s->sheet = workbook_add_worksheet(s->workbook.get(), name.c_str());
  if (!s->sheet) return fail("xlsx: cannot add the sheet");
  lxw_workbook* wb = s->workbook.get();

  lxw_format* header = workbook_add_format(wb);
  format_set_bold(header);
  format_set_bg_color(header, 0xDDEBF7);
  lxw_format* text = workbook_add_format(wb);
  format_set_num_format(text, "@");
  lxw_format* amount = workbook_add_format(wb);
  format_set_num_format(amount, "0.00");
  lxw_format* date = workbook_add_format(wb);
  format_set_num_format(date, "yyyy-mm-dd hh:mm:ss");

  lxw_worksheet* ws = s->sheet;
  for (size_t c = 0; c < s->columns.size(); ++c) {
    const XlsxColumn& col = s->columns[c];
    // A whole-number column gets no format and falls back to the workbook's default.
    lxw_format* f = col.kind == XlsxKind::text     ? text
                    : col.kind == XlsxKind::amount ? amount
                    : col.kind == XlsxKind::date   ? date
                                                   : nullptr;
    s->formats.push_back(f);
    // A little room for the autofilter's button beside the title.
    const double width = std::max(col.minWidth, displayWidth(col.title) + 4);
    const auto cc = static_cast<lxw_col_t>(c);
    if (auto e = worksheet_set_column(ws, cc, cc, width, f); e != LXW_NO_ERROR) return xlsxError(e);
  }
  // In constant-memory mode a row's options must be set before the row is written.
  lxw_row_col_options hidden{};
  hidden.hidden = LXW_TRUE;
  if (auto e = worksheet_set_row_opt(ws, 0, LXW_DEF_ROW_HEIGHT, nullptr, &hidden); e != LXW_NO_ERROR)
    return xlsxError(e);
  for (size_t c = 0; c < s->columns.size(); ++c) {
    const auto cc = static_cast<lxw_col_t>(c);
    if (auto e = worksheet_write_string(ws, 0, cc, s->columns[c].key.c_str(), text); e != LXW_NO_ERROR)
      return xlsxError(e);
  }
  // A loop of its own, after all the keys: writing key and title of each column together would
  // return to row 0 once row 1 had begun.
  for (size_t c = 0; c < s->columns.size(); ++c) {
    const auto cc = static_cast<lxw_col_t>(c);
    if (auto e = worksheet_write_string(ws, 1, cc, s->columns[c].title.c_str(), header); e != LXW_NO_ERROR)
      return xlsxError(e);
  }
  worksheet_freeze_panes(ws, 2, 0);
  return XlsxWriter(std::move(s));
}

Status XlsxWriter::addRow(const std::vector<XlsxCell>& cells) {
  State& s = *state_;
  // The number is used up even if a cell fails below, so a failed row is not written over by the
  // next.
  const lxw_row_t row = s.nextRow++;
  // Cells beyond the last column are ignored.
  for (size_t c = 0; c < cells.size() && c < s.columns.size(); ++c) {
    const XlsxCell& cell = cells[c];
    const auto cc = static_cast<lxw_col_t>(c);
    lxw_format* f = s.formats[c];
    lxw_error e = LXW_NO_ERROR;
    // A number wins over a text when a cell has both, whatever the column's kind.
    if (cell.number) {
      e = worksheet_write_number(s.sheet, row, cc, *cell.number, f);
    } else if (!cell.text.empty()) {
      std::optional<lxw_datetime> when;
      if (s.columns[c].kind == XlsxKind::date) when = parseDateTime(cell.text);
      if (when) {
        e = worksheet_write_datetime(s.sheet, row, cc, &*when, f);
      } else {
        e = worksheet_write_string(s.sheet, row, cc, validUtf8(cell.text).c_str(), f);
      }
    }
    if (e != LXW_NO_ERROR) return xlsxError(e);
  }
  return {};
}

Status XlsxWriter::close() {
  State& s = *state_;
  if (s.closed) return {};
  // Set before the work, so the work is done at most once; a later call returns success without
  // touching the sheet.
  s.closed = true;
  // After three rows nextRow is 5 and the filter ends at row 4; with none it covers just the
  // titles in row 1.
  const lxw_row_t last = std::max<lxw_row_t>(s.nextRow - 1, 1);
  // Without columns, size() - 1 would wrap around.
  if (!s.columns.empty()) {
    if (auto e = worksheet_autofilter(s.sheet, 1, 0, last, static_cast<lxw_col_t>(s.columns.size() - 1));
        e != LXW_NO_ERROR)
      return xlsxError(e);
  }
  // workbook_close frees the workbook, whatever it answers.
  const lxw_error e = workbook_close(s.workbook.release());
  if (e != LXW_NO_ERROR) return xlsxError(e);
  return {};
}

}  // namespace pricing::sheet
