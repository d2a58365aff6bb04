#include "repository/stock_actions.hpp"

#include <algorithm>
#include <cstdio>
#include <type_traits>
#include <functional>
#include <unordered_map>
#include <variant>

#include "repository/book_row.hpp"
#include "repository/goods_repository.hpp"

namespace pricing::repository {

std::string idsJson(std::span<const int64_t> ids) {
  std::string text = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) text += ',';
    text += std::to_string(ids[i]);
  }
  text += ']';
  return text;
}

namespace {

// The ids of a JSON array (?1) that have a row, in the array's order. Each id is one seek by key:
// the cost follows the ids given, not the stock.
constexpr const char* kExistingIds =
    "SELECT value FROM json_each(?1) WHERE EXISTS (SELECT 1 FROM goods_pricing WHERE id = json_each.value) "
    "ORDER BY key";

// Runs body in one transaction; a failure comes back with the action's prefix.
Status inOneTransaction(database::Database& db, const char* prefix,
                        const std::function<Status(database::Database::Transaction&)>& body) {
  if (auto st = db.inTransaction(body); !st) return fail(prefix, st.error());
  return {};
}

Status requeueIn(database::Database::Transaction& tx, const std::string& ids) {
  // In the order given; a book asked for already keeps its place.
  auto r = tx.exec(std::string("INSERT OR IGNORE INTO goods_requeue (goods_id) ") + kExistingIds, {std::string_view(ids)});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::string amountText(const std::optional<double>& v) {
  if (!v) return "无";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", *v);
  return buf;
}

// A column an edit may set: its name, the member of GoodsChanges that gives it, and how its stored
// value reads back for the log.
using Given = std::variant<std::monostate, std::string, int64_t, double>;
struct Column {
  const char* name;
  std::function<Given(const GoodsChanges&)> given;
};

template <class T>
Given givenOf(const std::optional<T>& v) {
  if (!v) return std::monostate{};
  return *v;
}

const std::vector<Column>& editableColumns() {
  static const std::vector<Column> columns = {
      {"isbn", [](const GoodsChanges& c) { return givenOf(c.isbn); }},
      {"book_name", [](const GoodsChanges& c) { return givenOf(c.bookName); }},
      {"author", [](const GoodsChanges& c) { return givenOf(c.author); }},
      {"publishing", [](const GoodsChanges& c) { return givenOf(c.publishing); }},
      {"out_id", [](const GoodsChanges& c) { return givenOf(c.outId); }},
      {"quality", [](const GoodsChanges& c) { return givenOf(c.quality); }},
      {"query_index", [](const GoodsChanges& c) { return givenOf(c.queryIndex); }},
      {"user_id", [](const GoodsChanges& c) { return givenOf(c.userId); }},
      {"placeholder_down_price", [](const GoodsChanges& c) { return givenOf(c.placeholderDownPrice); }},
      {"min_shipping_fee", [](const GoodsChanges& c) { return givenOf(c.minShippingFee); }},
      {"min_price", [](const GoodsChanges& c) { return givenOf(c.minPrice); }},
  };
  return columns;
}

// The stored value of a column as the log shows it, and whether it equals the value given.
struct Compared {
  std::string before;
  bool same = false;
};

Result<Compared> compareStored(const database::Row& row, int col, const Given& given) {
  Compared c;
  if (const auto* text = std::get_if<std::string>(&given)) {
    if (row.isNull(col)) return c;
    auto v = row.text(col);
    if (!v) return std::unexpected(v.error());
    c.same = *v == *text;
    c.before = std::move(*v);
    return c;
  }
  if (const auto* whole = std::get_if<int64_t>(&given)) {
    if (row.isNull(col)) {
      c.before = "无";
      return c;
    }
    auto v = row.int64(col);
    if (!v) return std::unexpected(v.error());
    c.same = *v == *whole;
    c.before = std::to_string(*v);
    return c;
  }
  const double amount = std::get<double>(given);
  auto v = row.nullableReal(col);
  if (!v) return std::unexpected(v.error());
  c.same = *v && **v == amount;
  c.before = amountText(*v);
  return c;
}

std::string givenText(const Given& given) {
  if (const auto* text = std::get_if<std::string>(&given)) return *text;
  if (const auto* whole = std::get_if<int64_t>(&given)) return std::to_string(*whole);
  return amountText(std::get<double>(given));
}

}  // namespace

Result<std::vector<int64_t>> StockActions::existing(std::span<const int64_t> ids) const {
  std::vector<int64_t> found;
  const std::string list = idsJson(ids);
  std::unordered_map<int64_t, bool> seen;
  auto st = db_.query(kExistingIds, {std::string_view(list)}, [&](const database::Row& row) -> Status {
    auto id = row.int64(0);
    if (!id) return std::unexpected(id.error());
    if (seen.emplace(*id, true).second) found.push_back(*id);
    return {};
  });
  if (!st) return fail("查询记录失败", st.error());
  return found;
}

Status StockActions::pause(std::span<const int64_t> ids) const {
  const std::string list = idsJson(ids);
  return inOneTransaction(db_, "暂停失败", [&](database::Database::Transaction& tx) -> Status {
    auto r = tx.exec(std::string("INSERT OR IGNORE INTO goods_paused (goods_id) ") + kExistingIds,
                     {std::string_view(list)});
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

Status StockActions::resume(std::span<const int64_t> ids) const {
  const std::string list = idsJson(ids);
  return inOneTransaction(db_, "恢复失败", [&](database::Database::Transaction& tx) -> Status {
    auto r = tx.exec("DELETE FROM goods_paused WHERE goods_id IN (SELECT value FROM json_each(?1))",
                     {std::string_view(list)});
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

Status StockActions::requeue(std::span<const int64_t> ids) const {
  const std::string list = idsJson(ids);
  return inOneTransaction(db_, "重新排队失败",
                          [&](database::Database::Transaction& tx) { return requeueIn(tx, list); });
}

Status StockActions::remove(std::span<const int64_t> ids) const {
  const std::string list = idsJson(ids);
  return inOneTransaction(db_, "删除失败", [&](database::Database::Transaction& tx) -> Status {
    // The outbox and the review table exist only while their settings are on (or were once).
    std::vector<std::string> tables;
    auto st = tx.query(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name IN ('callback_outbox', 'price_review') "
        "ORDER BY name",
        {}, [&](const database::Row& row) -> Status {
          auto name = row.text(0);
          if (!name) return std::unexpected(name.error());
          tables.push_back(std::move(*name));
          return {};
        });
    if (!st) return st;
    // The records, most of the bytes (kilobytes each), are taken in the order of their ids, that
    // is in the order they lie in the file: in the books' order they would be read all over it,
    // some three times slower for a large stock.
    auto records = tx.exec(
        "DELETE FROM pricing_attempt WHERE id IN (SELECT id FROM pricing_attempt WHERE goods_id IN "
        "(SELECT value FROM json_each(?1)))",
        {std::string_view(list)});
    if (!records) return std::unexpected(records.error());
    for (const char* fixed : {"goods_requeue", "goods_paused"}) tables.emplace_back(fixed);
    // Every table here is one of the fixed names above: no outside text reaches the statement.
    for (const std::string& table : tables) {
      auto r = tx.exec("DELETE FROM " + table + " WHERE goods_id IN (SELECT value FROM json_each(?1))",
                       {std::string_view(list)});
      if (!r) return std::unexpected(r.error());
    }
    auto r = tx.exec("DELETE FROM goods_pricing WHERE id IN (SELECT value FROM json_each(?1))", {std::string_view(list)});
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

namespace {

// update's work inside a transaction of the caller's: the edited books in the order the
// statement read them.
Result<std::vector<EditedGoods>> updateIn(database::Database::Transaction& tx, std::span<const int64_t> ids,
                                          const GoodsChanges& changes, bool requeue) {
  std::vector<const Column*> given;
  std::vector<Given> values;
  for (const Column& column : editableColumns()) {
    Given v = column.given(changes);
    if (std::holds_alternative<std::monostate>(v)) continue;
    given.push_back(&column);
    values.push_back(std::move(v));
  }
  const std::string list = idsJson(ids);
  std::vector<EditedGoods> edited;
  std::unordered_map<int64_t, size_t> at;
  if (!given.empty()) {
    // What each book holds now, for the log and to leave alone the books that hold the values
    // already (a title set again would be indexed again for nothing).
    std::string read = "SELECT id";
    for (const Column* c : given) read += std::string(", ") + c->name;
    read += " FROM goods_pricing WHERE id IN (SELECT value FROM json_each(?1))";
    auto q = tx.query(read, {std::string_view(list)}, [&](const database::Row& row) -> Status {
      auto id = row.int64(0);
      if (!id) return std::unexpected(id.error());
      EditedGoods one{.id = *id, .changes = {}};
      for (size_t i = 0; i < given.size(); ++i) {
        auto c = compareStored(row, static_cast<int>(i) + 1, values[i]);
        if (!c) return std::unexpected(c.error());
        if (!c->same) one.changes.push_back({given[i]->name, std::move(c->before), givenText(values[i])});
      }
      at.emplace(one.id, edited.size());
      edited.push_back(std::move(one));
      return {};
    });
    if (!q) return std::unexpected(q.error());
    std::vector<int64_t> changed;
    for (const EditedGoods& e : edited)
      if (!e.changes.empty()) changed.push_back(e.id);
    if (!changed.empty()) {
      std::string write = "UPDATE goods_pricing SET ";
      std::vector<database::Value> args;
      const std::string changedList = idsJson(changed);
      args.emplace_back(std::string_view(changedList));
      for (size_t i = 0; i < given.size(); ++i) {
        if (i) write += ", ";
        write += std::string(given[i]->name) + " = ?" + std::to_string(i + 2);
        std::visit(
            [&](const auto& v) {
              using T = std::decay_t<decltype(v)>;
              if constexpr (std::is_same_v<T, std::string>) args.emplace_back(std::string_view(v));
              else if constexpr (!std::is_same_v<T, std::monostate>) args.emplace_back(v);
            },
            values[i]);
      }
      write += " WHERE id IN (SELECT value FROM json_each(?1))";
      auto r = tx.exec(write, std::span<const database::Value>(args));
      if (!r) return std::unexpected(r.error());
    }
  } else {
    auto q = tx.query(kExistingIds, {std::string_view(list)}, [&](const database::Row& row) -> Status {
      auto id = row.int64(0);
      if (!id) return std::unexpected(id.error());
      if (at.emplace(*id, edited.size()).second) edited.push_back({.id = *id, .changes = {}});
      return {};
    });
    if (!q) return std::unexpected(q.error());
  }
  if (requeue) {
    if (auto st = requeueIn(tx, list); !st) return std::unexpected(st.error());
  }
  return edited;
}

// Adds a book as a registration stores it.
Status addIn(database::Database::Transaction& tx, const model::Book& b) {
  auto r = tx.exec(kInsertBook, {std::string_view(b.isbn), std::string_view(b.bookName), std::string_view(b.author),
                                 std::string_view(b.publishing), std::string_view(b.outId),
                                 std::string_view(b.quality), b.queryIndex, std::string_view(b.userId),
                                 b.placeholderDown(), b.leastShipping(), b.floor()});
  if (!r) return std::unexpected(r.error());
  return {};
}

// The books an import names, with their stored columns: the held flag is not read (0), since
// nothing of an import depends on it.
const std::string kImportBookColumns = "SELECT " + kStoredColumns + "0, " + kPausedCondition + " FROM goods_pricing";

Result<ImportLookup> lookUpIn(database::Database::Transaction& tx, std::span<const int64_t> ids,
                              std::span<const std::string> outIds) {
  ImportLookup found;
  auto keep = [&](const database::Row& row) -> Result<int64_t> {
    auto book = readBook(row, BookColumns::stored);
    if (!book) return std::unexpected(book.error());
    const int64_t id = book->id;
    found.byId.insert_or_assign(id, std::move(*book));
    return id;
  };
  if (!ids.empty()) {
    const std::string list = idsJson(ids);
    auto st = tx.query(kImportBookColumns + " WHERE id IN (SELECT value FROM json_each(?1))",
                       {std::string_view(list)}, [&](const database::Row& row) -> Status {
                         auto id = keep(row);
                         if (!id) return std::unexpected(id.error());
                         return {};
                       });
    if (!st) return std::unexpected(st.error());
  }
  // One seek of the out_id index each.
  const std::string byOutId = kImportBookColumns + " WHERE out_id = ?1";
  for (const std::string& outId : outIds) {
    auto& holders = found.idsByOutId[outId];
    if (!holders.empty()) continue;  // given twice
    auto st = tx.query(byOutId, {std::string_view(outId)}, [&](const database::Row& row) -> Status {
      auto id = keep(row);
      if (!id) return std::unexpected(id.error());
      holders.push_back(*id);
      return {};
    });
    if (!st) return std::unexpected(st.error());
  }
  return found;
}

}  // namespace

Result<std::vector<EditedGoods>> StockActions::update(std::span<const int64_t> ids, const GoodsChanges& changes,
                                                      bool requeue) const {
  std::vector<EditedGoods> edited;
  auto st = inOneTransaction(db_, "修改失败", [&](database::Database::Transaction& tx) -> Status {
    auto done = updateIn(tx, ids, changes, requeue);
    if (!done) return std::unexpected(done.error());
    edited = std::move(*done);
    return {};
  });
  if (!st) return std::unexpected(st.error());
  // In the order the ids were given.
  std::unordered_map<int64_t, size_t> position;
  for (size_t i = 0; i < ids.size(); ++i) position.emplace(ids[i], i);
  // Each book is in `edited` once, so no two compare equal: a plain sort keeps the given order.
  std::sort(edited.begin(), edited.end(),
            [&](const EditedGoods& a, const EditedGoods& b) { return position[a.id] < position[b.id]; });
  return edited;
}

namespace {

// Each statement inside a transaction keeps the pages it changes in a journal of its own, so that
// its failure undoes that statement alone. SQLite keeps that journal in memory up to 64 KiB; once
// one statement outgrew that, the journal is a temporary file until the commit, and every later
// statement writes its pages there: for the 100,000 one-row statements of an import, more than
// half its time. An import's statements are one book each (a few pages), so their journals stay in
// memory while it runs; the setting, the connection's, is back to the default afterwards (a bulk
// delete's one statement may journal hundreds of megabytes). A failure to switch costs only time.
class JournalsInMemory {
 public:
  explicit JournalsInMemory(database::Database& db) : db_(db) { (void)db_.exec("PRAGMA temp_store = MEMORY", {}); }
  ~JournalsInMemory() { (void)db_.exec("PRAGMA temp_store = DEFAULT", {}); }
  JournalsInMemory(const JournalsInMemory&) = delete;
  JournalsInMemory& operator=(const JournalsInMemory&) = delete;

 private:
  database::Database& db_;
};

}  // namespace

Status StockActions::importSheet(std::span<const int64_t> ids, std::span<const std::string> outIds,
                                 const std::function<ImportWrites(const ImportLookup&)>& decide) const {
  JournalsInMemory journals(db_);
  return inOneTransaction(db_, "导入失败", [&](database::Database::Transaction& tx) -> Status {
    auto stock = lookUpIn(tx, ids, outIds);
    if (!stock) return std::unexpected(stock.error());
    const ImportWrites writes = decide(*stock);
    for (const auto& [id, changes] : writes.updates) {
      const int64_t one[] = {id};
      if (auto edited = updateIn(tx, one, changes, false); !edited) return std::unexpected(edited.error());
    }
    for (const model::Book& book : writes.additions) {
      if (auto st = addIn(tx, book); !st) return st;
    }
    return {};
  });
}

Result<std::optional<int64_t>> StockActions::registeredOnce(std::string_view outId, std::string_view userId) const {
  // Two rows at most are read: a second one already says "not exactly one". The out_id index finds them.
  std::vector<int64_t> found;
  auto st = db_.query("SELECT id FROM goods_pricing WHERE out_id = ?1 AND user_id = ?2 LIMIT 2",
                      {outId, userId}, [&](const database::Row& row) -> Status {
                        auto id = row.int64(0);
                        if (!id) return std::unexpected(id.error());
                        found.push_back(*id);
                        return {};
                      });
  if (!st) return fail("查询记录失败", st.error());
  if (found.size() != 1) return std::optional<int64_t>();
  return std::optional<int64_t>(found.front());
}

std::string editLogLine(const EditedGoods& edited) {
  std::string line = "商品[" + std::to_string(edited.id) + "]已修改: ";
  for (size_t i = 0; i < edited.changes.size(); ++i) {
    if (i) line += ", ";
    line += edited.changes[i].column + " " + edited.changes[i].before + "→" + edited.changes[i].after;
  }
  return line;
}

}  // namespace pricing::repository
