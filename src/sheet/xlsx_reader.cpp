/*
 * Turns the bytes of an .xlsx file into a Table with the texts of the workbook's first sheet. The
 * entries of the zip are found by following relationships: from the package's root to the
 * workbook, and from there to the shared strings, the styles and the sheet. Each entry is read as
 * a run of XML events by a class of its own, which gathers its result in a public member. The
 * strings and styles have to be complete before the sheet is read, because its cells refer to both
 * by index. Limits are checked while the events come in, and the first failure ends the reading
 * and is passed up as the error.
 */
#include "sheet/xlsx_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "sheet/xml_reader.hpp"

namespace pricing::sheet {

namespace {

// ---- entry names -----------------------------------------------------------------------------

// The folder of an entry name, with its slash: "xl/" for "xl/workbook.xml".
std::string folderOf(std::string_view entry) {
  const size_t slash = entry.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(entry.substr(0, slash + 1));
}

// A relationship's target as an entry name: relative to the folder of the entry it belongs to, or from
// the package's root when it starts with '/'; "." and ".." taken out.
std::string resolvePart(std::string_view folder, std::string_view target) {
  // With folder "xl/worksheets/" the target "../styles.xml" is joined to
  // "xl/worksheets/../styles.xml"; the ".." then takes "worksheets" off again, which leaves
  // "xl/styles.xml".
  std::string joined =
      target.starts_with('/') ? std::string(target.substr(1)) : std::string(folder) + std::string(target);
  std::vector<std::string> segments;
  size_t start = 0;
  // A start equal to the size gives one last empty piece, which is dropped; the next start is past
  // the end and stops the loop.
  while (start <= joined.size()) {
    size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    const std::string piece = joined.substr(start, end - start);
    if (piece == "..") {
      // A ".." with nothing left to take off is ignored, so a name cannot climb above the
      // package's root.
      if (!segments.empty()) segments.pop_back();
    } else if (!piece.empty() && piece != ".") {
      segments.push_back(piece);
    }
    start = end + 1;
  }
  std::string out;
  for (const std::string& p : segments) out += (out.empty() ? "" : "/") + p;
  return out;
}

// The relationships of an entry: "xl/_rels/workbook.xml.rels" for "xl/workbook.xml".
std::string relsOf(std::string_view entry) {
  // The empty entry stands for the package itself: folder and name are both empty, which gives
  // "_rels/.rels".
  const std::string folder = folderOf(entry);
  return folder + "_rels/" + std::string(entry.substr(folder.size())) + ".rels";
}

struct Relationship {
  std::string type;    // its last path segment: "officeDocument", "worksheet", "sharedStrings", "styles"
  std::string target;  // as an entry name
};

class RelsEvents : public XmlEvents {
 public:
  explicit RelsEvents(std::string folder) : folder_(std::move(folder)) {}
  std::unordered_map<std::string, Relationship> byId;

  Status start(std::string_view name, const char** a) override {
    if (name != "Relationship") return {};
    // An external target (a URL) is a link, never an entry of this file.
    if (xmlAttribute(a, "TargetMode") == "External") return {};
    std::string_view type = xmlAttribute(a, "Type");
    // Without a slash rfind gives npos, and npos + 1 wraps to 0: the type is then kept whole.
    type = type.substr(type.rfind('/') + 1);
    // An Id that occurs twice keeps its last relationship.
    byId[std::string(xmlAttribute(a, "Id"))] = {std::string(type), resolvePart(folder_, xmlAttribute(a, "Target"))};
    return {};
  }
  Status end(std::string_view) override { return {}; }
  Status text(std::string_view) override { return {}; }

 private:
  std::string folder_;
};

// Maps relationship ids to their targets. An entry without a .rels entry has no relationships: the
// map is empty and that is no error, so the caller decides what it cannot do without.
Result<std::unordered_map<std::string, Relationship>> readRels(ZipArchive& zip, std::string_view entry) {
  const std::string rels = relsOf(entry);
  RelsEvents events(folderOf(entry));
  if (!zip.has(rels)) return events.byId;
  if (auto st = readXml(zip, rels, events); !st) return std::unexpected(st.error());
  return std::move(events.byId);
}

// ---- the workbook --------------------------------------------------------------------------------

class WorkbookEvents : public XmlEvents {
 public:
  std::string firstSheetId;  // the relationship id of the first sheet
  bool date1904 = false;

  Status start(std::string_view name, const char** a) override {
    // Sheets come in document order; once an id is held, the later ones leave it alone.
    if (name == "sheet" && firstSheetId.empty()) firstSheetId = xmlAttribute(a, "id");
    if (name == "workbookPr") {
      const std::string_view v = xmlAttribute(a, "date1904");
      date1904 = v == "1" || v == "true";
    }
    return {};
  }
  Status end(std::string_view) override { return {}; }
  Status text(std::string_view) override { return {}; }
};

// ---- texts -------------------------------------------------------------------------------------

void appendUtf8(std::string& out, uint32_t cp) {
  // Three bytes are enough here: the caller passes four hex digits at most, so nothing above
  // U+FFFF, and it holds back the surrogates.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// OOXML writes a character XML cannot hold (a control character, CR among them) as "_xHHHH_".
std::string decodeEscapes(std::string s) {
  if (s.find("_x") == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape is seven characters long, so i + 6 must still be inside the text. "_x005F_" is an
    // escaped underscore: "_x005F_x000D_" becomes the plain text "_x000D_", because the scan goes
    // on after the escape and does not look at its result again.
    if (s[i] == '_' && i + 6 < s.size() && s[i + 1] == 'x' && s[i + 6] == '_') {
      uint32_t cp = 0;
      bool hex = true;
      for (size_t k = 2; k < 6 && hex; ++k) {
        const int d = hexValue(s[i + k]);
        hex = d >= 0;
        // For a character that is no hex digit d is -1 and cp becomes meaningless, but hex is
        // false by then and cp goes unused.
        cp = cp * 16 + static_cast<uint32_t>(d);
      }
      // Half a surrogate pair has no UTF-8 form, so such an escape stays in the text as written.
      if (hex && !(cp >= 0xD800 && cp <= 0xDFFF)) {
        appendUtf8(out, cp);
        // Six here and one from the loop step over the seven characters.
        i += 6;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Gathers the text of a string item (<si> or <is>): the <t> elements, phonetic runs (<rPh>) aside.
class StringItem {
 public:
  void start(std::string_view name) {
    if (name == "rPh")
      ++phonetic_;
    else if (name == "t")
      inText_ = true;
  }
  void end(std::string_view name) {
    if (name == "rPh")
      --phonetic_;
    else if (name == "t")
      inText_ = false;
  }
  void text(std::string_view piece) {
    // A rich text has one <t> per run; they are joined in order into one text.
    if (inText_ && phonetic_ == 0) text_.append(piece);
  }
  std::string take() {
    // Escapes are decoded once the item is complete, since one may be spread over several pieces
    // of text. The resets after it make the object ready for the next item.
    std::string out = decodeEscapes(std::move(text_));
    text_.clear();
    inText_ = false;
    phonetic_ = 0;
    return out;
  }

 private:
  std::string text_;
  bool inText_ = false;
  int phonetic_ = 0;
};

class SharedStringsEvents : public XmlEvents {
 public:
  explicit SharedStringsEvents(size_t maxStrings) : max_(maxStrings) {}
  std::vector<std::string> strings;

  Status start(std::string_view name, const char**) override {
    if (name == "si") {
      // Checked as an item opens, before its text is gathered; the count grows by one at a time,
      // so == cannot be stepped over.
      if (strings.size() == max_) return fail("共享字符串超过 " + std::to_string(max_) + " 个");
      inItem_ = true;
    } else if (inItem_) {
      item_.start(name);
    }
    return {};
  }
  Status end(std::string_view name) override {
    if (name == "si") {
      // An empty item is kept too: cells refer to strings by position, and leaving one out would
      // shift all that follow.
      strings.push_back(item_.take());
      inItem_ = false;
    } else if (inItem_) {
      item_.end(name);
    }
    return {};
  }
  Status text(std::string_view piece) override {
    if (inItem_) item_.text(piece);
    return {};
  }

 private:
  size_t max_;
  bool inItem_ = false;
  StringItem item_;
};

// ---- styles: which cells hold dates --------------------------------------------------------------

bool builtInDateFormat(int id) {
  // Excel's own date and time formats, the East Asian ones (27-36, 50-58: "yyyy年m月d日" ...) included.
  return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58);
}

// Whether a format code shows a date or a time: a year, month, day, hour or second outside its
// quoted texts, escaped characters and [sections] (colours, conditions, locales).
bool dateFormatCode(std::string_view code) {
  // "[Red]0.00" has no date letter outside its brackets and is a number; in "[h]:mm" the bracket
  // is skipped and the first m decides. A quote or bracket that is never closed makes the code no
  // date.
  for (size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '"') {
      const size_t close = code.find('"', i + 1);
      if (close == std::string_view::npos) return false;
      i = close;
    } else if (c == '[') {
      const size_t close = code.find(']', i + 1);
      if (close == std::string_view::npos) return false;
      i = close;
    } else if (c == '\\' || c == '_' || c == '*') {
      // Each of these takes the next character with it: as a literal, as the width of a blank, or
      // as the fill.
      ++i;
    } else if (std::string_view("yYmMdDhHsS").find(c) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// The whole text must be a number that fits an int; an empty text, trailing characters or an
// overflow give the fallback.
int toInt(std::string_view s, int fallback) {
  int v = fallback;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : fallback;
}

class StylesEvents : public XmlEvents {
 public:
  std::vector<bool> dateStyle;  // by the cells' style index

  Status start(std::string_view name, const char** a) override {
    if (name == "numFmt") {
      // Must be known before the <xf> that uses it: the lookup below is done as each <xf> arrives,
      // not at the end.
      customDate_[toInt(xmlAttribute(a, "numFmtId"), -1)] = dateFormatCode(xmlAttribute(a, "formatCode"));
    } else if (name == "cellXfs") {
      // <cellStyleXfs> holds <xf> elements as well. Counting those would shift the indexes, as a
      // cell's "s" counts from the first <xf> in <cellXfs>.
      inCellXfs_ = true;
    } else if (name == "xf" && inCellXfs_) {
      const int id = toInt(xmlAttribute(a, "numFmtId"), 0);
      auto custom = customDate_.find(id);
      // A format the workbook defines itself goes before the built-in meaning of the same id.
      dateStyle.push_back(custom != customDate_.end() ? custom->second : builtInDateFormat(id));
    }
    return {};
  }
  Status end(std::string_view name) override {
    if (name == "cellXfs") inCellXfs_ = false;
    return {};
  }
  Status text(std::string_view) override { return {}; }

 private:
  std::unordered_map<int, bool> customDate_;
  bool inCellXfs_ = false;
};

// ---- values --------------------------------------------------------------------------------------

std::optional<double> parseNumber(std::string_view v) {
  v = trimBlanks(v);
  // from_chars takes no leading plus. It does take "inf" and "nan", hence the isfinite test below.
  if (v.starts_with('+')) v.remove_prefix(1);
  double d = 0;
  const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

// The shortest digits that read back as the number, in plain form: a large whole number keeps every
// digit it has ("9787020002207", never "9.787020002207E+12").
std::string numberText(std::string_view v) {
  auto d = parseNumber(v);
  // What is no number is passed on as it stands rather than lost.
  if (!d) return std::string(v);
  // Covers negative zero, which to_chars would write as "-0".
  if (*d == 0) return "0";
  // Fixed form can be long: the largest double has 309 digits, and -5E-324 takes 327 characters.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, *d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// A date serial (days since the workbook's epoch, the time as the fraction) as "YYYY-MM-DD" with
// " HH:MM:SS" when it has a time.
std::string dateText(std::string_view v, bool date1904) {
  auto d = parseNumber(v);
  // Beyond year 9999, or before the epoch: not a date any program shows; the number it is.
  if (!d || *d < 0 || *d > 2958466) return numberText(v);
  // Rounded to whole seconds before days and time are split, so that a fraction just short of
  // midnight carries into the next day instead of giving a time of 60 seconds.
  const int64_t seconds = std::llround(*d * 86400.0);
  // Serial 45292.5 gives 45292 - 25569 = 19723 days and 43200 seconds: "2024-01-01 12:00:00".
  int64_t days = seconds / 86400 + (date1904 ? -24107 : -25569);  // to days since 1970-01-01
  const int64_t secondOfDay = seconds % 86400;
  // Days to the civil date (H. Hinnant's algorithm).
  days += 719468;
  // The shift by 719468 makes 0000-03-01 day 0, so that a leap day is the last of its year. Day
  // 19723 becomes 739191: era 5 (400 years, 146097 days each), day 8706 of the era, year 23 of it,
  // day 306 of that year. That is month 10 counted from March, so January 1, and January belongs
  // to the next civil year: 2024.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", static_cast<long long>(year),
                        static_cast<long long>(month), static_cast<long long>(day));
  if (secondOfDay != 0)
    n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), " %02lld:%02lld:%02lld",
                       static_cast<long long>(secondOfDay / 3600), static_cast<long long>(secondOfDay / 60 % 60),
                       static_cast<long long>(secondOfDay % 60));
  return std::string(buf, static_cast<size_t>(n));
}

// "C12" → column 2 (0-based); nullopt for a reference without letters or past Excel's last (XFD).
std::optional<size_t> columnOf(std::string_view ref) {
  // Letters are digits from 1 to 26 in base 26: "AA" is 26 + 1 = 27, so column 26, and "XFD" is
  // 16384, so column 16383. What follows the letters is not looked at.
  size_t col = 0;
  size_t i = 0;
  for (; i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z'; ++i) {
    col = col * 26 + static_cast<size_t>(ref[i] - 'A' + 1);
    // Tested at each letter, so that a long run of letters cannot overflow col.
    if (col > 16384) return std::nullopt;
  }
  if (i == 0) return std::nullopt;
  return col - 1;
}

// ---- the sheet -----------------------------------------------------------------------------------

class SheetEvents : public XmlEvents {
 public:
  // Limits, strings and styles are held by reference and must outlive this object.
  SheetEvents(const TableLimits& limits, const std::vector<std::string>& strings, const std::vector<bool>& dateStyle,
              bool date1904)
      : limits_(limits), strings_(strings), dateStyle_(dateStyle), date1904_(date1904) {}
  Table table;

  Status start(std::string_view name, const char** a) override {
    if (name == "row") {
      const std::string_view r = xmlAttribute(a, "r");
      // A row without a readable number comes right after the one before it. A given number is
      // taken as it is, so gaps between rows show in the line numbers.
      line_ = r.empty() ? line_ + 1 : toInt(r, static_cast<int>(line_ + 1));
      cells_.clear();
      cells_.reserve(width_);
      next_ = 0;
    } else if (name == "c") {
      const std::string_view r = xmlAttribute(a, "r");
      // A cell without a reference stands right after the cell before it.
      auto col = r.empty() ? std::optional<size_t>(next_) : columnOf(r);
      if (!col) return fail("单元格的位置“" + cutText(r, 16) + "”不可读");
      column_ = *col;
      ref_ = r.empty() ? std::string() : std::string(r);
      type_ = xmlAttribute(a, "t");
      const int style = toInt(xmlAttribute(a, "s"), 0);
      // A style index outside the table means no date, so a workbook without styles shows its
      // serials as numbers.
      date_ = style >= 0 && static_cast<size_t>(style) < dateStyle_.size() && dateStyle_[static_cast<size_t>(style)];
      value_.clear();
      inValue_ = false;
      inInline_ = false;
    } else if (name == "v") {
      inValue_ = true;
    } else if (name == "is") {
      inInline_ = true;
    } else if (inInline_) {
      inline_.start(name);
    }
    return {};
  }

  Status end(std::string_view name) override {
    if (name == "v") {
      inValue_ = false;
    } else if (name == "is") {
      inInline_ = false;
      // An inline text arrives here complete and decoded; </c> then places it like any other
      // value.
      value_ = inline_.take();
    } else if (inInline_) {
      inline_.end(name);
    } else if (name == "c") {
      auto st = place();
      // Moves on even when the cell was empty and nothing was stored, or the next cell without a
      // reference would slide to the left.
      next_ = column_ + 1;
      return st;
    } else if (name == "row") {
      return endRow();
    }
    return {};
  }

  // Text outside <v> and <is>, such as a formula in <f>, is passed over.
  Status text(std::string_view piece) override {
    if (inValue_)
      value_.append(piece);
    else if (inInline_)
      inline_.text(piece);
    return {};
  }

 private:
  std::string cellText() const {
    if (type_ == "s") return {};  // see place()
    // A "str" value is still raw, while an inline one was decoded by take(). Decoding that again
    // would turn an escaped "_x005F_x000D_" into a carriage return.
    if (type_ == "inlineStr" || type_ == "str" || type_ == "e") return type_ == "str" ? decodeEscapes(value_) : value_;
    if (type_ == "b") return value_ == "1" ? "TRUE" : value_ == "0" ? "FALSE" : value_;
    // "2024-05-01T08:30:00.000Z" is cut after the seconds, which drops fraction and zone; a date
    // alone is shorter and stays whole.
    if (type_ == "d") {
      // An ISO 8601 date-time, as "YYYY-MM-DD HH:MM:SS".
      std::string t = value_.substr(0, 19);
      if (t.size() > 10 && t[10] == 'T') t[10] = ' ';
      return t;
    }
    if (value_.empty()) return {};
    return date_ ? dateText(value_, date1904_) : numberText(value_);
  }

  Status place() {
    std::string cell;
    if (type_ == "s") {
      // An empty or unreadable index becomes -1 and is refused like one past the end.
      const int index = toInt(trimBlanks(value_), -1);
      if (index < 0 || static_cast<size_t>(index) >= strings_.size())
        return fail("单元格 " + (ref_.empty() ? std::to_string(column_ + 1) : ref_) + " 引用了不存在的共享字符串");
      // Copied, not moved: many cells may refer to the same string.
      cell = strings_[static_cast<size_t>(index)];
    } else {
      cell = cellText();
    }
    // An empty cell does not lengthen the row. A row therefore ends in a cell with text, and
    // formatted but empty cells count towards no limit.
    if (cell.empty()) return {};
    // A column already passed, out of order or repeated: the later text replaces what is there,
    // and the row does not grow.
    if (column_ < cells_.size()) {
      cells_[column_] = std::move(cell);
      return {};
    }
    // Counts the gap before the cell as well, and does so before making room: a lone text in
    // column XFD costs 16384 cells.
    if (cellsBefore_ + column_ + 1 > limits_.cells) return fail("超过 " + std::to_string(limits_.cells) + " 个单元格");
    cells_.resize(column_);
    cells_.push_back(std::move(cell));
    return {};
  }

  Status endRow() {
    // A row without text is left out; its number is still used up, as line_ was set when the row
    // began.
    if (cells_.empty()) return {};
    // The header row is not counted.
    if (table.rows.size() > limits_.rows) return fail("超过 " + std::to_string(limits_.rows) + " 行");
    cellsBefore_ += cells_.size();
    // The next row reserves this much, since rows tend to be alike in width; growing cell by cell
    // could hold nearly twice the room. For the same reason a row with over a quarter to spare is
    // shrunk.
    width_ = cells_.size();
    if (cells_.capacity() > cells_.size() + cells_.size() / 4) cells_.shrink_to_fit();
    table.rows.push_back({line_, std::move(cells_)});
    // A moved-from vector has no promised content, so it is set to empty explicitly.
    cells_ = {};
    return {};
  }

  const TableLimits& limits_;
  const std::vector<std::string>& strings_;
  const std::vector<bool>& dateStyle_;
  const bool date1904_;
  int64_t line_ = 0;
  std::vector<std::string> cells_;
  size_t width_ = 0;
  // The cells of the finished rows, gaps included; place() adds the current row to it for the
  // limit.
  size_t cellsBefore_ = 0;
  size_t next_ = 0;
  size_t column_ = 0;
  std::string ref_;
  std::string type_;
  bool date_ = false;
  std::string value_;
  bool inValue_ = false;
  bool inInline_ = false;
  StringItem inline_;
};

Result<Table> readWorkbook(ZipArchive& zip, const TableLimits& limits) {
  auto packageRels = readRels(zip, "");
  if (!packageRels) return std::unexpected(packageRels.error());
  // The usual place, used when the package names no office document.
  std::string workbook = "xl/workbook.xml";
  for (const auto& [id, rel] : *packageRels)
    if (rel.type == "officeDocument") workbook = rel.target;
  if (!zip.has(workbook)) return fail("文件不是 Excel 工作簿（缺少 " + workbook + "）");

  WorkbookEvents book;
  if (auto st = readXml(zip, workbook, book); !st) return std::unexpected(st.error());
  auto rels = readRels(zip, workbook);
  if (!rels) return std::unexpected(rels.error());
  auto sheet = rels->find(book.firstSheetId);
  if (book.firstSheetId.empty() || sheet == rels->end()) return fail("工作簿中没有工作表");

  // Bounded by the cell limit, so the string table is refused while it is being read.
  SharedStringsEvents strings(limits.cells);
  StylesEvents styles;
  // The map has no fixed order, which does no harm: strings and styles do not depend on each
  // other. Either may be absent; without strings, a cell that refers to one is refused.
  for (const auto& [id, rel] : *rels) {
    if (rel.type == "sharedStrings" && zip.has(rel.target)) {
      if (auto st = readXml(zip, rel.target, strings); !st) return std::unexpected(st.error());
    } else if (rel.type == "styles" && zip.has(rel.target)) {
      if (auto st = readXml(zip, rel.target, styles); !st) return std::unexpected(st.error());
    }
  }
  SheetEvents events(limits, strings.strings, styles.dateStyle, book.date1904);
  if (auto st = readXml(zip, sheet->second.target, events); !st) return std::unexpected(st.error());
  return std::move(events.table);
}

}  // namespace

// Whatever fails, in the zip or in the workbook, is returned under the same leading message with
// its own reason attached.
Result<Table> readXlsx(std::string_view bytes, const TableLimits& limits, const ZipLimits& zipLimits) {
  auto zip = ZipArchive::open(bytes, zipLimits);
  if (!zip) return fail("读取Excel文件失败", zip.error());
  auto table = readWorkbook(*zip, limits);
  if (!table) return fail("读取Excel文件失败", table.error());
  return table;
}

}  // namespace pricing::sheet
