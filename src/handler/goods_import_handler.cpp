#include "handler/goods_import_handler.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "common/heap_trim.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "handler/reply.hpp"
#include "handler/stock_import.hpp"
#include "net/form.hpp"
#include "net/json_writer.hpp"
#include "net/logger.hpp"
#include "sheet/csv_reader.hpp"
#include "sheet/xlsx_reader.hpp"

namespace pricing::handler {

namespace {

// The types a sheet goes out as: what the console sends, what curl and scripts are told, what
// browsers on Windows give a .csv file (Excel's own type), an .xlsx file's type, and the type of
// any file. The format itself is read from the bytes.
constexpr std::string_view kSheetTypes[] = {"text/csv", "application/csv", "application/vnd.ms-excel",
                                            "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                                            "application/octet-stream"};

Status sheetContentType(const net::Request& req) {
  const std::string type = req.headers.value("Content-Type");
  const std::string_view media = trimBlanks(std::string_view(type).substr(0, type.find(';')));
  if (std::any_of(std::begin(kSheetTypes), std::end(kSheetTypes),
                  [&](std::string_view t) { return equalsIgnoreAsciiCase(media, t); }))
    return {};
  return pricing::fail("Content-Type: must be text/csv, not \"" + std::string(media) + "\"");
}

// A sheet as the file gave it, and what the log says the file was.
struct ReadSheet {
  sheet::Table table;
  std::string format;  // "CSV UTF-8", "CSV GB18030", "Excel .xlsx"
};

// An .xlsx is a zip file, told by its first bytes whatever type it was sent as; anything else is
// read as CSV.
Result<ReadSheet> readSheetFile(std::string_view bytes, sheet::Gb18030Decoder& gb18030,
                                const sheet::TableLimits& limits) {
  if (sheet::looksLikeZip(bytes)) {
    auto table = sheet::readXlsx(bytes, limits);
    if (!table) return std::unexpected(table.error());
    return ReadSheet{std::move(*table), "Excel .xlsx"};
  }
  auto csv = sheet::readCsv(bytes, gb18030, limits);
  if (!csv) return std::unexpected(csv.error());
  return ReadSheet{std::move(csv->table), std::string("CSV ") + sheet::encodingName(csv->encoding)};
}

// A switch of the query: absent or "0"/"false" is off, "1"/"true" on.
Result<bool> flagParameter(const net::FormValues& query, const char* name) {
  auto value = firstQueryValue(query, name);
  if (!value || *value == "0" || *value == "false") return false;
  if (*value == "1" || *value == "true") return true;
  return pricing::fail(std::string(name) + ": 1 or 0");
}

void writeError(net::JsonWriter& w, const ImportError& e) {
  w.beginObject().key("line").integer(e.line).key("column");
  if (e.column) w.string(*e.column);
  else w.null();
  w.key("message").string(e.message).endObject();
}

// The import's one log line. (Appended piece by piece: g++ 12 warns wrongly on a literal put before
// a temporary string.)
std::string importLogLine(const ImportPlan& plan, bool dryRun, bool applied, const std::string& format, size_t rows, const std::vector<std::string>& unknown) {
  const std::string errors = std::to_string(plan.errors.size());
  std::string line = "商品导入";
  if (dryRun) {
    line += "试运行(未写入)";
  } else if (!applied) {
    line += "未写入(";
    line += errors;
    line += "行有错误)";
  } else if (!plan.errors.empty()) {
    line += "已写入(跳过";
    line += errors;
    line += "行错误)";
  } else {
    line += "已写入";
  }
  for (const auto& [label, n] : {std::pair<const char*, int64_t>{": 新增", plan.added}, {", 更新", plan.updated},
                                 {", 未变", plan.unchanged}, {", 错误", static_cast<int64_t>(plan.errors.size())}}) {
    line += label;
    line += std::to_string(n);
  }
  line += " (";
  line += format;
  line += ", ";
  line += std::to_string(rows);
  line += "行";
  if (!unknown.empty()) {
    line += ", 未知列:";
    for (const std::string& name : unknown) {
      line += ' ';
      line += net::logSafe(cutText(name, 64));
    }
  }
  line += ')';
  return line;
}

}  // namespace

void GoodsImportHandler::Import(net::Request& req, net::Response& res) const {
  if (auto type = sheetContentType(req); !type) return JsonReply(400).message(type.error().message()).writeTo(res);
  const net::FormValues query = net::parseQuery(req.rawQuery).values;
  auto dryRun = flagParameter(query, "dryRun");
  if (!dryRun) return JsonReply(400).message(dryRun.error().message()).writeTo(res);
  auto skipErrors = flagParameter(query, "skipErrors");
  if (!skipErrors) return JsonReply(400).message(skipErrors.error().message()).writeTo(res);

  MutexLock lock(mu_);
  importFile(req, res, *dryRun, *skipErrors);
  // A large file's table, rows and plan are gone by now; without this the process would keep their
  // memory (some 200 MB for 100,000 rows).
  returnFreeHeapToSystem();
}

void GoodsImportHandler::importFile(net::Request& req, net::Response& res, bool dryRun, bool skipErrors) const {
  auto gb18030 = sheet::Gb18030Decoder::open();
  if (!gb18030) {
    net::logLine("商品导入失败: " + gb18030.error().message());
    return JsonReply(500).message(gb18030.error().message()).writeTo(res);
  }
  auto file = readSheetFile(req.body, *gb18030, limits_);
  // The table holds what the file said from here on.
  std::string().swap(req.body);
  if (!file) {
    net::logLine("商品导入被拒绝: " + file.error().message());
    return JsonReply(400).message(file.error().message()).writeTo(res);
  }
  auto sheet = readImportSheet(std::move(file->table));
  if (!sheet) {
    net::logLine("商品导入被拒绝: " + sheet.error().message());
    return JsonReply(400).message(sheet.error().message()).writeTo(res);
  }
  const size_t rows = sheet->rows.size();

  const ImportKeys keys = importKeys(*sheet);
  ImportPlan plan;
  bool applied = false;
  auto done = actions_.importSheet(keys.ids, keys.outIds, [&](const repository::ImportLookup& stock) {
    plan = planImport(*sheet, stock);
    applied = !dryRun && (plan.errors.empty() || skipErrors);
    return applied ? std::move(plan.writes) : repository::ImportWrites{};
  });
  if (!done) {
    net::logLine("商品导入失败: " + done.error().message());
    return JsonReply(500).message(done.error().message()).writeTo(res);
  }
  net::logLine(importLogLine(plan, dryRun, applied, file->format, rows, sheet->unknownColumns));

  net::JsonWriter w;
  w.beginObject().key("dryRun").boolean(dryRun).key("applied").boolean(applied);
  w.key("added").integer(plan.added).key("updated").integer(plan.updated).key("unchanged").integer(plan.unchanged);
  w.key("errors").integer(static_cast<int64_t>(plan.errors.size())).key("errorRows").beginArray();
  for (size_t i = 0; i < plan.errors.size() && i < kMaxListedImportErrors; ++i) writeError(w, plan.errors[i]);
  w.endArray().key("unknownColumns").beginArray();
  for (const std::string& name : sheet->unknownColumns) w.string(name);
  w.endArray().endObject();
  JsonReply(200).message("success").data(w.text()).writeTo(res);
}

}  // namespace pricing::handler
