#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace pricing::sheet {

// How a column's cells are written, so that Excel, WPS and LibreOffice show them as they are.
enum class XlsxKind {
  text,    // a text cell, also for digits: "00123" and a 13-digit ISBN stay as written
  whole,   // a number
  amount,  // a number shown with two decimals
  date,    // "YYYY-MM-DD HH:MM:SS" (or its date alone) as a date cell; any other text as text
};

struct XlsxColumn {
  std::string key;    // the hidden first row: what the import reads whatever the title's language
  std::string title;  // the header the seller sees
  XlsxKind kind = XlsxKind::text;
  double minWidth = 8;  // in Excel's character widths; the title's own width is the least
};

// One cell, given in its column's kind: text for text and date columns, a number for the others.
// nullopt / an empty text leaves the cell empty.
struct XlsxCell {
  std::string_view text;
  std::optional<double> number;
};

// A one-sheet workbook written with libxlsxwriter in its constant-memory mode: each row goes to a
// temporary file once the next starts, so the memory taken does not grow with the rows. Row 1
// holds the columns' keys and is hidden; row 2 the titles, frozen and with an autofilter over the
// data; the columns are as wide as their titles (a Chinese character counts two). Owns the
// libxlsxwriter workbook; not thread-safe.
class XlsxWriter {
 public:
  // The workbook goes to `path` (UTF-8) when closed; libxlsxwriter's temporary files to `tempDir`
  // (the system's narrow form of the folder's name).
  // Error: "xlsx: <libxlsxwriter's reason>".
  static Result<XlsxWriter> create(const std::string& path, const std::string& tempDir, std::string_view sheetName,
                                   std::vector<XlsxColumn> columns);
  // Frees the workbook; one not closed leaves no file behind that a caller should trust.
  ~XlsxWriter();
  XlsxWriter(XlsxWriter&&) noexcept;
  XlsxWriter& operator=(XlsxWriter&&) noexcept;

  // Writes a row below the last, its cells in the columns' order (fewer leaves the rest empty).
  Status addRow(const std::vector<XlsxCell>& cells);
  // Writes the file. Error: "xlsx: <reason>".
  Status close();

 private:
  struct State;
  explicit XlsxWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A text's width in Excel's character widths: two for each East Asian wide character.
double displayWidth(std::string_view utf8);

}  // namespace pricing::sheet
