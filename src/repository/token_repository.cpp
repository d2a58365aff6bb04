#include "repository/token_repository.hpp"

#include "database/db.hpp"

namespace pricing::repository {

namespace {

// One token row, or the first column that does not read.
Result<model::LorvoToken> tokenRow(const database::Row& row) {
  auto id = row.int64(0);
  if (!id) return std::unexpected(id.error());
  auto username = row.text(1);
  if (!username) return std::unexpected(username.error());
  auto token = row.text(2);
  if (!token) return std::unexpected(token.error());
  auto enabled = row.boolean(3);
  if (!enabled) return std::unexpected(enabled.error());
  return model::LorvoToken{*id, std::move(*username), std::move(*token), *enabled};
}

// Reads the list with query (a Database::query or tryQuery bound to the statement); nullopt when
// tryQuery found the connection busy.
template <class Query>
std::optional<Result<TokenList>> readTokens(Query query, bool& keep) {
  std::vector<model::LorvoToken> rows;
  std::optional<Error> scanFailure;
  std::optional<Status> st = query([&](const database::Row& row) -> Status {
    auto t = tokenRow(row);
    if (!t) {
      scanFailure = t.error();
      return std::unexpected(t.error());
    }
    rows.push_back(std::move(*t));
    return {};
  });
  if (!st) return std::nullopt;
  if (scanFailure) return Result<TokenList>(fail("扫描失败", *scanFailure));
  if (!*st) {
    // Rows already read are kept: a failure while stepping is not told apart from the end.
    if (rows.empty()) return Result<TokenList>(fail("查询失败", st->error()));
    keep = false;  // but not remembered for the next read
  }
  if (rows.empty()) return Result<TokenList>(TokenList());
  return Result<TokenList>(TokenList(std::move(rows)));
}

constexpr const char* kAllTokens = "SELECT id, username, token, is_enable FROM lorvo_token ORDER BY id ASC";
constexpr const char* kEnabledTokens =
    "SELECT id, username, token, is_enable FROM lorvo_token WHERE is_enable = 1 ORDER BY id ASC";

}  // namespace

// The lists are read on every token route call and by every pricing cycle, and change rarely:
// the database remembers them until its file changes.
Result<TokenList> TokenRepository::listTokens(const std::string& sql) const {
  return db_.rememberedRead<TokenList>(sql, [&](bool& keep) {
    auto query = [&](const database::Database::RowFn& onRow) { return std::optional<Status>(db_.query(sql, {}, onRow)); };
    return *readTokens(query, keep);
  });
}

std::optional<Result<TokenList>> TokenRepository::tryListTokens(const std::string& sql) const {
  return db_.tryRememberedRead<TokenList>(sql, [&](bool& keep) {
    auto query = [&](const database::Database::RowFn& onRow) { return db_.tryQuery(sql, {}, onRow); };
    return readTokens(query, keep);
  });
}

Result<int64_t> TokenRepository::Insert(std::string_view username, std::string_view token, bool isEnable) const {
  auto r = db_.exec("INSERT INTO lorvo_token (username, token, is_enable) VALUES (?, ?, ?)",
                      {username, token, isEnable});
  if (!r) return fail("插入失败", r.error());
  return r->lastInsertId;
}

Result<TokenList> TokenRepository::GetAll() const { return listTokens(kAllTokens); }
std::optional<Result<TokenList>> TokenRepository::tryGetAll() const { return tryListTokens(kAllTokens); }

Result<TokenList> TokenRepository::GetEnabledTokens() const { return listTokens(kEnabledTokens); }
std::optional<Result<TokenList>> TokenRepository::tryGetEnabledTokens() const {
  return tryListTokens(kEnabledTokens);
}

Status TokenRepository::Update(int64_t id, std::string_view username, std::string_view token, bool isEnable) const {
  auto r = db_.exec("UPDATE lorvo_token SET username = ?, token = ?, is_enable = ? WHERE id = ?",
                      {username, token, isEnable, id});
  if (!r) return fail("更新失败", r.error());
  if (r->changes == 0) return pricing::fail("记录不存在");
  return {};
}

Status TokenRepository::Delete(int64_t id) const {
  auto r = db_.exec("DELETE FROM lorvo_token WHERE id = ?", {id});
  if (!r) return fail("删除失败", r.error());
  if (r->changes == 0) return pricing::fail("记录不存在");
  return {};
}

}  // namespace pricing::repository
