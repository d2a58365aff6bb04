// bench-stock-import: the spreadsheet import of the whole stock, timed in-process on a given file
// through the route handler (decoding, reading the CSV, the lookup, the plan, the one
// transaction), beside a plain reference: one UPDATE of every row's min_price in one transaction.
//
// The file imported is the stock's own export (GoodsExportHandler, every page), with every book's
// min_price raised by 1, saved in GB18030 with CRLF as Excel or WPS save "CSV" on a Chinese Windows.
// In order, on the file as it is (so run it on a copy):
//   reference  UPDATE goods_pricing SET min_price = min_price + 1 (plain SQLite)
//   dry        POST /api/goods/import?dryRun=1: every row read and matched, nothing written
//   update     the same for real: every book's min_price changes, one update each
//   unchanged  the same file again: every row matches its book as it is now
//   xlsx_export  GET /api/goods/export.xlsx of every book (the workbook written whole, then read back)
//   xlsx_dry / xlsx_update  that workbook with every floor raised by 1 more, saved again as a
//              workbook (inline strings and number cells), imported: a dry run, then for real
//   add        as many new books, keyed by new out_ids (a seller's own sheet: no ids)
// The memory figures (*_growth_mib) are this process's peak RSS during the step over its RSS
// before it (the peak is set back first, through /proc/self/clear_refs).
//
// Prints one line: rows=N file_mib=.. reference_s=.. dry_s=.. update_s=.. update_cpu_s=.. unchanged_s=..
//   xlsx_export_s=.. xlsx_export_growth_mib=.. xlsx_mib=.. xlsx_dry_s=.. xlsx_update_s=.. xlsx_update_growth_mib=..
//   add_s=.. add_cpu_s=.. books_after=N
// (*_cpu_s: the process's CPU time for the step, which other work on the machine does not stretch.)
// The handler's log lines go to standard error.
//
// usage: bench-stock-import --db PATH

#include <iconv.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "database/db.hpp"
#include "handler/goods_export_handler.hpp"
#include "handler/goods_import_handler.hpp"
#include "net/csv_writer.hpp"
#include "repository/goods_repository.hpp"
#include "repository/stock_actions.hpp"
#include "sheet/csv_reader.hpp"
#include "sheet/xlsx_reader.hpp"
#include "sheet/xlsx_writer.hpp"

namespace {

constexpr const char* kProgram = "bench-stock-import";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", kProgram, what.c_str());
  std::exit(1);
}

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Timed {
  double wall = 0;
  double cpu = 0;
};

int64_t scalar(pricing::database::Database& db, const std::string& sql) {
  int64_t n = 0;
  auto st = db.query(sql, {}, [&](const pricing::database::Row& row) -> pricing::Status {
    auto v = row.int64(0);
    if (!v) return std::unexpected(v.error());
    n = *v;
    return {};
  });
  if (!st) die(sql + ": " + st.error().message());
  return n;
}

std::string toGb18030(const std::string& utf8) {
  iconv_t cd = iconv_open("GB18030", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) die("iconv_open GB18030");
  std::string out(utf8.size() + 16, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size();
  char* to = out.data();
  size_t outLeft = out.size();
  if (iconv(cd, &in, &inLeft, &to, &outLeft) == static_cast<size_t>(-1)) die("iconv to GB18030");
  iconv_close(cd);
  out.resize(out.size() - outLeft);
  return out;
}

// The whole export, every page.
std::string exportAll(const pricing::repository::GoodsRepository& goods) {
  pricing::handler::GoodsExportHandler exporter(goods);
  pricing::net::Request req;
  req.method = "GET";
  pricing::net::Response res;
  exporter.goodsExport(req, res);
  if (res.status != 200) die("export: " + res.body);
  std::string file = std::move(res.body);
  while (res.more) {
    std::string piece;
    auto more = res.more(piece);
    if (!more) die("export: " + more.error().message());
    file += piece;
    if (!*more) break;
  }
  return file;
}

// The export with every min_price raised by 1, as a seller's program writes it back.
std::string raisedFloors(const std::string& exported) {
  auto gb18030 = pricing::sheet::Gb18030Decoder::open();
  if (!gb18030) die(gb18030.error().message());
  auto read = pricing::sheet::readCsv(exported, *gb18030, {.rows = 10000000, .cells = 1000000000});
  if (!read || read->table.rows.empty()) die("reading the export");
  const auto& header = read->table.rows.front().cells;
  size_t floorAt = 0;
  while (floorAt < header.size() && header[floorAt] != "min_price") ++floorAt;
  if (floorAt == header.size()) die("no min_price column");
  std::string file;
  for (size_t r = 0; r < read->table.rows.size(); ++r) {
    auto cells = read->table.rows[r].cells;
    cells.resize(header.size());
    if (r > 0) cells[floorAt] = std::to_string(std::strtod(cells[floorAt].c_str(), nullptr) + 1);
    pricing::net::CsvWriter w(file);
    for (const auto& cell : cells) w.text(cell);
    w.endLine();
  }
  return toGb18030(file);
}

// A field of /proc/self/status in KiB (VmRSS, VmHWM).
long statusKib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::string(field).size() + 1, nullptr, 10);
  return 0;
}

// Sets the peak RSS back to the present one; the RSS before the step.
long startMemory() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return statusKib("VmRSS");
}

double growthMib(long before) { return static_cast<double>(statusKib("VmHWM") - before) / 1024; }

// The whole export as a workbook, the body and its pieces.
std::string exportAllXlsx(const pricing::repository::GoodsRepository& goods) {
  pricing::handler::GoodsExportHandler exporter(goods);
  pricing::net::Request req;
  req.method = "GET";
  pricing::net::Response res;
  exporter.goodsExportXlsx(req, res);
  if (res.status != 200) die("export.xlsx: " + res.body);
  std::string file = std::move(res.body);
  while (res.more) {
    std::string piece;
    auto more = res.more(piece);
    if (!more) die("export.xlsx: " + more.error().message());
    file += piece;
    if (!*more) break;
  }
  return file;
}

// The workbook with every min_price raised by 1, saved again as a workbook: texts as texts, the
// number columns as numbers.
std::string raisedFloorsXlsx(const std::string& workbook, const std::string& dir) {
  auto table = pricing::sheet::readXlsx(workbook, {.rows = 10000000, .cells = 1000000000},
                                        {.unpackedBytes = 1ull << 34, .entries = 100});
  if (!table || table->rows.size() < 2) die("reading the workbook: " + (table ? "" : table.error().message()));
  const auto& keys = table->rows[0].cells;
  const auto& titles = table->rows[1].cells;
  std::vector<pricing::sheet::XlsxColumn> columns;
  std::vector<bool> number;
  for (size_t c = 0; c < keys.size(); ++c) {
    const bool n = keys[c] == "id" || keys[c] == "query_index" || keys[c] == "fail_count" ||
                   keys[c].find("price") != std::string::npos || keys[c].find("fee") != std::string::npos;
    columns.push_back({.key = keys[c], .title = titles[c],
                       .kind = n ? pricing::sheet::XlsxKind::amount : pricing::sheet::XlsxKind::text, .minWidth = 8});
    number.push_back(n);
  }
  const std::string path = dir + "/raised.xlsx";
  auto out = pricing::sheet::XlsxWriter::create(path, dir, "goods", columns);
  if (!out) die(out.error().message());
  for (size_t r = 2; r < table->rows.size(); ++r) {
    auto& cells = table->rows[r].cells;
    cells.resize(keys.size());
    std::vector<pricing::sheet::XlsxCell> row;
    for (size_t c = 0; c < cells.size(); ++c) {
      if (number[c] && !cells[c].empty()) {
        double v = std::strtod(cells[c].c_str(), nullptr);
        if (keys[c] == "min_price") v += 1;
        row.push_back({.text = {}, .number = v});
      } else {
        row.push_back({.text = cells[c], .number = std::nullopt});
      }
    }
    if (auto st = out->addRow(row); !st) die(st.error().message());
  }
  if (auto st = out->close(); !st) die(st.error().message());
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A seller's own sheet of new books: no ids, out_ids no book has.
std::string newBooks(int64_t n) {
  std::string file = "isbn,book_name,out_id,user_id,min_shipping_fee,min_price\r\n";
  for (int64_t i = 0; i < n; ++i) {
    pricing::net::CsvWriter(file)
        .text("978" + std::to_string(7000000000 + i))
        .text("导入的书 第" + std::to_string(i) + "册")
        .text("NEW" + std::to_string(i))
        .text("u1")
        .text("5")
        .text("12.50")
        .endLine();
  }
  return toGb18030(file);
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--db" && i + 1 < argc) path = argv[++i];
    else die("usage: bench-stock-import --db PATH");
  }
  if (path.empty()) die("usage: bench-stock-import --db PATH");

  auto opened = pricing::database::InitDB(path);
  if (!opened) die("open: " + opened.error().message());
  pricing::database::Database& db = **opened;
  pricing::repository::GoodsRepository goods(db);
  pricing::repository::StockActions actions(db);
  // A stock larger than the service's default limits is still timed whole.
  pricing::handler::GoodsImportHandler handler(actions, {.rows = 10000000, .cells = 1000000000});

  auto post = [&](const std::string& query, const std::string& file, const char* wantCount) {
    pricing::net::Request req;
    req.method = "POST";
    req.rawQuery = query;
    req.headers.add("Content-Type", "text/csv");
    req.body = file;
    pricing::net::Response res;
    const auto start = Clock::now();
    const std::clock_t cpuStart = std::clock();
    handler.Import(req, res);
    const Timed t{secondsSince(start), static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC};
    if (res.body.find("\"code\":200") == std::string::npos || res.body.find(wantCount) == std::string::npos)
      die(query + ": " + res.body.substr(0, 300));
    return t;
  };

  const int64_t rows = scalar(db, "SELECT COUNT(*) FROM goods_pricing");
  const std::string raised = raisedFloors(exportAll(goods));
  const std::string added = newBooks(rows);

  auto start = Clock::now();
  if (auto st = db.execScript("UPDATE goods_pricing SET min_price = min_price + 1"); !st)
    die("reference: " + st.error().message());
  const double reference = secondsSince(start);
  // Back as the export had it, so that the file's floors differ from every book's again.
  if (auto st = db.execScript("UPDATE goods_pricing SET min_price = min_price - 1"); !st)
    die("reference: " + st.error().message());

  const std::string n = std::to_string(rows);
  const Timed dry = post("dryRun=1", raised, ("\"updated\":" + n).c_str());
  const Timed update = post("", raised, ("\"updated\":" + n).c_str());
  const Timed unchanged = post("", raised, ("\"unchanged\":" + n).c_str());

  long before = startMemory();
  auto start2 = Clock::now();
  const std::string workbook = exportAllXlsx(goods);
  const double xlsxExport = secondsSince(start2);
  const double xlsxExportGrowth = growthMib(before);
  const std::string dir = path + ".xlsx-work";
  std::filesystem::create_directories(dir);
  const std::string raisedXlsx = raisedFloorsXlsx(workbook, dir);
  std::filesystem::remove_all(dir);
  const Timed xlsxDry = post("dryRun=1", raisedXlsx, ("\"updated\":" + n).c_str());
  before = startMemory();
  const Timed xlsxUpdate = post("", raisedXlsx, ("\"updated\":" + n).c_str());
  const double xlsxUpdateGrowth = growthMib(before);
  const Timed add = post("", added, ("\"added\":" + n).c_str());

  std::printf("rows=%lld file_mib=%.1f reference_s=%.3f dry_s=%.3f update_s=%.3f update_cpu_s=%.3f unchanged_s=%.3f "
              "xlsx_export_s=%.3f xlsx_export_growth_mib=%.1f xlsx_mib=%.1f xlsx_dry_s=%.3f xlsx_update_s=%.3f "
              "xlsx_update_growth_mib=%.1f add_s=%.3f add_cpu_s=%.3f books_after=%lld\n",
              static_cast<long long>(rows), static_cast<double>(raised.size()) / (1 << 20), reference, dry.wall,
              update.wall, update.cpu, unchanged.wall, xlsxExport, xlsxExportGrowth,
              static_cast<double>(raisedXlsx.size()) / (1 << 20), xlsxDry.wall, xlsxUpdate.wall, xlsxUpdateGrowth,
              add.wall, add.cpu,
              static_cast<long long>(scalar(db, "SELECT COUNT(*) FROM goods_pricing")));
  (void)db.close();
  return 0;
}
