#include "handler/stock_import.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "handler/stock_columns.hpp"
#include "handler/stock_request.hpp"
#include "sheet/cell_number.hpp"

namespace pricing::handler {

namespace {

using repository::GoodsChanges;

// One column an import reads: its header name, how its cells read, and where a value goes in an
// edit and sits in a stored book.
struct ImportColumn {
  enum class Kind { id, text, whole, amount };
  std::string_view name;
  Kind kind;
  size_t maxBytes = 0;           // text
  bool digitsLike = false;       // text a spreadsheet may take for a number
  std::optional<std::string> GoodsChanges::*text = nullptr;
  std::string model::Book::*storedText = nullptr;
  std::optional<double> GoodsChanges::*amount = nullptr;
  std::optional<double> model::Book::*storedAmount = nullptr;
};

using Kind = ImportColumn::Kind;

const std::vector<ImportColumn>& importColumns() {
  static const std::vector<ImportColumn> columns = {
      {.name = "id", .kind = Kind::id},
      {.name = "isbn", .kind = Kind::text, .maxBytes = kMaxTextBytes, .digitsLike = true,
       .text = &GoodsChanges::isbn, .storedText = &model::Book::isbn},
      {.name = "book_name", .kind = Kind::text, .maxBytes = kMaxTitleBytes, .text = &GoodsChanges::bookName,
       .storedText = &model::Book::bookName},
      {.name = "author", .kind = Kind::text, .maxBytes = kMaxTextBytes, .text = &GoodsChanges::author,
       .storedText = &model::Book::author},
      {.name = "publishing", .kind = Kind::text, .maxBytes = kMaxTextBytes, .text = &GoodsChanges::publishing,
       .storedText = &model::Book::publishing},
      {.name = "out_id", .kind = Kind::text, .maxBytes = kMaxTextBytes, .digitsLike = true,
       .text = &GoodsChanges::outId, .storedText = &model::Book::outId},
      {.name = "quality", .kind = Kind::text, .maxBytes = kMaxTextBytes, .text = &GoodsChanges::quality,
       .storedText = &model::Book::quality},
      {.name = "query_index", .kind = Kind::whole},
      {.name = "user_id", .kind = Kind::text, .maxBytes = kMaxTextBytes, .digitsLike = true,
       .text = &GoodsChanges::userId, .storedText = &model::Book::userId},
      {.name = "placeholder_down_price", .kind = Kind::amount, .amount = &GoodsChanges::placeholderDownPrice,
       .storedAmount = &model::Book::placeholderDownPrice},
      {.name = "min_shipping_fee", .kind = Kind::amount, .amount = &GoodsChanges::minShippingFee,
       .storedAmount = &model::Book::minShippingFee},
      {.name = "min_price", .kind = Kind::amount, .amount = &GoodsChanges::minPrice,
       .storedAmount = &model::Book::minPrice},
  };
  return columns;
}


// A cell's text as a message quotes it: a long one cut.
std::string quotedCell(std::string_view cell) { return "“" + cutText(cell, 64) + "”"; }

// A cell's error names its column as the sheet's header does ("最低书价" or "min_price").
ImportError cellError(int64_t line, std::string_view header, std::string message) {
  return {.line = line, .column = cutText(trimBlanks(header), 64), .message = std::move(message)};
}

// The tab the export puts before a number-like text in a sheet for Excel and WPS (see
// appendGoodsCsvLine), which they keep in the cell and save again: taken off, so the digits come
// back as they went.
void dropDigitsGuard(std::string& cell) {
  if (cell.size() > 1 && cell.front() == '\t' &&
      std::all_of(cell.begin() + 1, cell.end(), [](char c) { return c >= '0' && c <= '9'; }))
    cell.erase(0, 1);
}

// Whether a row repeats the header in other words: the export's sheets carry the stable keys in
// a first (hidden) row and the titles in the seller's language below it.
bool repeatsHeader(const sheet::Row& row, const std::vector<const ImportColumn*>& at,
                   const std::vector<std::optional<std::string_view>>& keys) {
  bool any = false;
  for (size_t c = 0; c < row.cells.size(); ++c) {
    if (trimBlanks(row.cells[c]).empty()) continue;
    auto key = stockColumnKey(row.cells[c]);
    if (!key || c >= keys.size() || keys[c] != key) return false;
    any = any || at[c] != nullptr;
  }
  return any;
}

// Reads one cell into the row; false when it does not read (the row's error is then set).
bool readCell(const ImportColumn& column, std::string_view header, std::string& cell, ImportRow& row) {
  switch (column.kind) {
    case Kind::id: {
      auto id = sheet::cellWholeNumber(cell);
      if (!id || *id < 1) {
        row.error = cellError(row.line, header, "不是商品的 id：" + quotedCell(cell));
        return false;
      }
      row.id = *id;
      return true;
    }
    case Kind::whole: {
      auto v = sheet::cellWholeNumber(cell);
      if (!v) {
        row.error = cellError(row.line, header, "不是整数：" + quotedCell(cell));
        return false;
      }
      row.values.queryIndex = *v;
      return true;
    }
    case Kind::amount: {
      auto v = sheet::cellNumber(cell);
      if (!v) {
        row.error = cellError(row.line, header, "不是数字：" + quotedCell(cell));
        return false;
      }
      row.values.*(column.amount) = *v;
      return true;
    }
    case Kind::text:
      if (column.digitsLike) dropDigitsGuard(cell);
      if (cell.size() > column.maxBytes) {
        row.error = cellError(row.line, header,
                              "太长：最多 " + std::to_string(column.maxBytes) + " 字节，这里有 " +
                                  std::to_string(cell.size()) + " 字节");
        return false;
      }
      if (column.digitsLike && sheet::isScientificNumber(cell)) {
        row.error = cellError(row.line, header,
                              quotedCell(cell) + "是表格程序把长数字改成的科学计数法，原来的数字已经丢失；"
                                                 "请把这一列设为“文本”，填回原来的数字后再导入");
        return false;
      }
      row.values.*(column.text) = std::move(cell);
      return true;
  }
  return true;
}

// Whether a cell gives a value: a number's cell holding only blanks gives none either.
bool givesValue(const ImportColumn& column, const std::string& cell) {
  if (column.kind == Kind::text) return !cell.empty();
  return !trimBlanks(cell).empty();
}

// The columns of `given` whose value the stored book does not have.
GoodsChanges differing(const GoodsChanges& given, const model::Book& stored) {
  GoodsChanges changes;
  for (const ImportColumn& column : importColumns()) {
    if (column.text) {
      const auto& v = given.*(column.text);
      if (v && *v != stored.*(column.storedText)) changes.*(column.text) = v;
    } else if (column.amount) {
      const auto& v = given.*(column.amount);
      const auto& was = stored.*(column.storedAmount);
      if (v && (!was || *was != *v)) changes.*(column.amount) = v;
    }
  }
  if (given.queryIndex && *given.queryIndex != stored.queryIndex) changes.queryIndex = given.queryIndex;
  return changes;
}

// A new book as a registration of these values stores it: a text not given is empty, query_index
// 0, an amount 0.
model::Book newBook(const GoodsChanges& v) {
  model::Book b;
  for (const ImportColumn& column : importColumns()) {
    if (column.text) b.*(column.storedText) = (v.*(column.text)).value_or("");
    if (column.amount) b.*(column.storedAmount) = v.*(column.amount);
  }
  b.queryIndex = v.queryIndex.value_or(0);
  return b;
}

std::string lineText(int64_t line) { return "第 " + std::to_string(line) + " 行"; }

}  // namespace

Result<ImportSheet> readImportSheet(sheet::Table table) {
  if (table.rows.empty()) return pricing::fail("文件是空的");
  const sheet::Row& header = table.rows.front();
  // The column each header cell names, by the cell's position, and the key of its name.
  std::vector<const ImportColumn*> at(header.cells.size(), nullptr);
  std::vector<std::optional<std::string_view>> keys(header.cells.size());
  ImportSheet sheet;
  std::unordered_set<std::string> unknownSeen;
  bool any = false;
  for (size_t c = 0; c < header.cells.size(); ++c) {
    const std::string_view name = trimBlanks(header.cells[c]);
    if (name.empty()) continue;
    keys[c] = stockColumnKey(name);
    auto known = std::find_if(importColumns().begin(), importColumns().end(),
                              [&](const ImportColumn& k) { return keys[c] == k.name; });
    if (known != importColumns().end()) {
      if (std::find(at.begin(), at.end(), &*known) != at.end())
        return pricing::fail("列“" + std::string(known->name) + "”出现了两次");
      at[c] = &*known;
      any = true;
      continue;
    }
    // The export's other columns (what the service works out or keeps itself) are known, not read.
    if (keys[c] || sheet.unknownColumns.size() == kMaxListedUnknownColumns) continue;
    std::string shown = cutText(name, 64);
    if (unknownSeen.insert(shown).second) sheet.unknownColumns.push_back(std::move(shown));
  }
  if (!any) {
    std::string names;
    for (const ImportColumn& k : importColumns()) names += (names.empty() ? "" : ", ") + std::string(k.name);
    return pricing::fail("第一行没有可导入的列（列名应为 " + names + " 之一）");
  }
  size_t first = 1;
  if (table.rows.size() > 1 && repeatsHeader(table.rows[1], at, keys)) ++first;
  sheet.rows.reserve(table.rows.size() - first);
  // The texts move from the table into the rows, and each of the table's rows goes once read: a
  // large file is held about once, not twice.
  for (size_t r = first; r < table.rows.size(); ++r) {
    sheet::Row& source = table.rows[r];
    ImportRow row{.line = source.line, .id = std::nullopt, .values = {}, .error = std::nullopt};
    const size_t width = std::min(source.cells.size(), at.size());
    for (size_t c = 0; c < width; ++c) {
      if (at[c] == nullptr || !givesValue(*at[c], source.cells[c])) continue;
      if (!readCell(*at[c], header.cells[c], source.cells[c], row)) break;
    }
    std::vector<std::string>().swap(source.cells);
    sheet.rows.push_back(std::move(row));
  }
  return sheet;
}

ImportKeys importKeys(const ImportSheet& sheet) {
  ImportKeys keys;
  for (const ImportRow& row : sheet.rows) {
    if (row.error) continue;
    if (row.id) keys.ids.push_back(*row.id);
    else if (row.values.outId) keys.outIds.push_back(*row.values.outId);
  }
  return keys;
}

ImportPlan planImport(const ImportSheet& sheet, const repository::ImportLookup& stock) {
  ImportPlan plan;
  std::unordered_map<int64_t, int64_t> bookTakenAt;      // a stored book's id → the line that updates it
  std::unordered_map<std::string, int64_t> outIdAddedAt;  // a new book's out_id → the line that adds it
  auto error = [&](const ImportRow& row, std::optional<std::string> column, std::string message) {
    plan.errors.push_back({.line = row.line, .column = std::move(column), .message = std::move(message)});
  };
  for (const ImportRow& row : sheet.rows) {
    if (row.error) {
      plan.errors.push_back(*row.error);
      continue;
    }
    const model::Book* stored = nullptr;
    std::string foundBy;
    if (row.id) {
      auto it = stock.byId.find(*row.id);
      if (it == stock.byId.end()) {
        error(row, "id", "没有 id 为 " + std::to_string(*row.id) + " 的商品");
        continue;
      }
      stored = &it->second;
      foundBy = "id";
    } else if (row.values.outId) {
      auto holders = stock.idsByOutId.find(*row.values.outId);
      const size_t n = holders == stock.idsByOutId.end() ? 0 : holders->second.size();
      if (n > 1) {
        error(row, "out_id",
              "有 " + std::to_string(n) + " 本商品的 out_id 都是" + quotedCell(*row.values.outId) +
                  "，无法确定要改哪一本；请填上这一行的 id");
        continue;
      }
      if (n == 1) {
        stored = &stock.byId.at(holders->second.front());
        foundBy = "out_id";
      }
    }
    if (stored) {
      auto [taken, first] = bookTakenAt.emplace(stored->id, row.line);
      if (!first) {
        error(row, foundBy, "与" + lineText(taken->second) + "是同一本商品（id " + std::to_string(stored->id) + "）");
        continue;
      }
      GoodsChanges changes = differing(row.values, *stored);
      if (changes.empty()) {
        ++plan.unchanged;
      } else {
        plan.writes.updates.emplace_back(stored->id, std::move(changes));
        ++plan.updated;
      }
      continue;
    }
    if (!row.values.isbn && !row.values.bookName) {
      error(row, std::nullopt, "没有找到要修改的商品，新增商品需要填写 isbn 或 book_name");
      continue;
    }
    if (row.values.outId) {
      auto [added, first] = outIdAddedAt.emplace(*row.values.outId, row.line);
      if (!first) {
        error(row, "out_id", "与" + lineText(added->second) + "新增的商品 out_id 相同");
        continue;
      }
    }
    plan.writes.additions.push_back(newBook(row.values));
    ++plan.added;
  }
  return plan;
}

}  // namespace pricing::handler
