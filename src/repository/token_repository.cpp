#include "repository/token_repository.hpp"

#include "database/db.hpp"

namespace pricing::repository {

namespace {

database::Database* db() { return database::DB(); }
Error closedError() { return Error("sql: database is closed"); }

Result<TokenList> listTokens(std::string_view sql) {
  if (!db()) return fail("查询失败", closedError());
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
  }
  if (rows.empty()) return TokenList();
  return TokenList(std::move(rows));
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
  return listTokens("SELECT id, username, token, is_enable FROM lorvo_token ORDER BY id ASC");
}

Result<TokenList> TokenRepository::GetEnabledTokens() const {
  return listTokens("SELECT id, username, token, is_enable FROM lorvo_token WHERE is_enable = 1 ORDER BY id ASC");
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
