#pragma once

#include <optional>

#include "common/error.hpp"
#include "database/db.hpp"
#include "model/records.hpp"

namespace pricing::repository {

// The lorvo_config table: the price settings saved through the API, in row 1.
class ConfigRepository {
 public:
  explicit ConfigRepository(database::Database& db) : db_(db) {}

  // Row 1, or nullopt when nothing was saved yet. An amount stored as infinity or NaN reads as 0.
  // Error: "查询lorvo_config失败: %w".
  Result<std::optional<model::LorvoConfig>> GetLorvoConfig() const;

  // Writes the five values into row 1 (cfg.ID is not used): an update when the table holds any
  // row, else an insert. Errors: "查询lorvo_config失败: %w", "更新lorvo_config失败: %w",
  // "插入lorvo_config失败: %w". Two statements, not atomic: callers serialise saves.
  Status SaveLorvoConfig(const model::LorvoConfig& cfg) const;

 private:
  database::Database& db_;
};

}  // namespace pricing::repository
