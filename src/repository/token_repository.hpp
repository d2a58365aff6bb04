#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "database/db.hpp"
#include "model/records.hpp"

namespace pricing::repository {

// A list read: nullopt when the query matched no row (written as JSON null), else the rows.
using TokenList = std::optional<std::vector<model::LorvoToken>>;

// The lorvo_token table, shared by the token routes and the pricing engine.
class TokenRepository {
 public:
  explicit TokenRepository(database::Database& db) : db_(db) {}

  // The new row's id. Error: "插入失败: %w".
  Result<int64_t> Insert(std::string_view username, std::string_view token, bool isEnable) const;
  // By id ascending. Errors: "查询失败: %w" (the query failed before any row), "扫描失败: %w" (a
  // row's value has the wrong type). A failure after some rows gives those rows and no error.
  Result<TokenList> GetAll() const;
  // Errors: "更新失败: %w", "记录不存在" (no row has the id).
  Status Update(int64_t id, std::string_view username, std::string_view token, bool isEnable) const;
  // Errors: "删除失败: %w", "记录不存在".
  Status Delete(int64_t id) const;
  // Only is_enable = 1, by id ascending; same errors as GetAll.
  Result<TokenList> GetEnabledTokens() const;

  // The two list reads for a caller that must not wait (see Database::tryQuery): nullopt when the
  // connection is busy with another call of this process.
  std::optional<Result<TokenList>> tryGetAll() const;
  std::optional<Result<TokenList>> tryGetEnabledTokens() const;

 private:
  Result<TokenList> listTokens(const std::string& sql) const;
  std::optional<Result<TokenList>> tryListTokens(const std::string& sql) const;

  database::Database& db_;
};

}  // namespace pricing::repository
