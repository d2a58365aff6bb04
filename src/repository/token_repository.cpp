#include "repository/token_repository.hpp"

#include "database/db.hpp"

namespace pricing::repository {

namespace {

database::Database* db() { return database::DB(); }
Error closedError() { return Error("sql: database is closed"); }

Result<TokenList> readTokens(const std::string& sql, bool& keep) {
  std::vector<model::LorvoToken> rows;
  std::optional<Error> scanFailure;
  auto st = db()->query(sql, {}, [&](const database::Row& row) -> Status {
    model::LorvoToken t;
    auto id = row.int64(0);
    auto username = id ? row.text(1) : Result<std::string>(std::unexpected(id.error()));
    auto token = username ? row.text(2) : Result<std::string>(std::unexpected(username.error()));
    auto enabled = token ? row.boolean(3) : Result<bool>(std::unexpected(token.error()));
    if (!enabled) {
      scanFailure = enabled.error();
      return std::unexpected(enabled.error());
    }
    rows.push_back({*id, std::move(*username), std::move(*token), *enabled});
    return {};
  });
  if (scanFailure) return fail("扫描失败", *scanFailure);
  if (!st) {
    // Rows already read are kept: a failure while stepping is not told apart from the end.
    if (rows.empty()) return fail("查询失败", st.error());
    keep = false;  // but not remembered for the next read
  }
  if (rows.empty()) return TokenList();
  return TokenList(std::move(rows));
}

// The lists are read on every token route call and by every pricing cycle, and change rarely:
// the database remembers them until its file changes.
Result<TokenList> listTokens(const std::string& sql) {
  if (!db()) return fail("查询失败", closedError());
  return db()->rememberedRead<TokenList>(sql, [&](bool& keep) { return readTokens(sql, keep); });
}

}  // namespace

Result<int64_t> TokenRepository::Insert(std::string_view username, std::string_view token, bool isEnable) const {
  if (!db()) return fail("插入失败", closedError());
  auto r = db()->exec("INSERT INTO lorvo_token (username, token, is_enable) VALUES (?, ?, ?)",
                      {username, token, isEnable});
  if (!r) return fail("插入失败", r.error());
  return r->lastInsertId;
}

Result<TokenList> TokenRepository::GetAll() const {
  static const std::string sql = "SELECT id, username, token, is_enable FROM lorvo_token ORDER BY id ASC";
  return listTokens(sql);
}

Result<TokenList> TokenRepository::GetEnabledTokens() const {
  static const std::string sql =
      "SELECT id, username, token, is_enable FROM lorvo_token WHERE is_enable = 1 ORDER BY id ASC";
  return listTokens(sql);
}

Status TokenRepository::Update(int64_t id, std::string_view username, std::string_view token, bool isEnable) const {
  if (!db()) return fail("更新失败", closedError());
  auto r = db()->exec("UPDATE lorvo_token SET username = ?, token = ?, is_enable = ? WHERE id = ?",
                      {username, token, isEnable, id});
  if (!r) return fail("更新失败", r.error());
  if (r->changes == 0) return pricing::fail("记录不存在");
  return {};
}

Status TokenRepository::Delete(int64_t id) const {
  if (!db()) return fail("删除失败", closedError());
  auto r = db()->exec("DELETE FROM lorvo_token WHERE id = ?", {id});
  if (!r) return fail("删除失败", r.error());
  if (r->changes == 0) return pricing::fail("记录不存在");
  return {};
}

}  // namespace pricing::repository
