#pragma once

#include <optional>

#include "common/error.hpp"
#include "model/records.hpp"

namespace pricing::repository {

// Row 1 of lorvo_config, or nullopt when nothing was saved yet. Error: "查询lorvo_config失败: %w".
Result<std::optional<model::LorvoConfig>> GetLorvoConfig();

// Writes the five values into row 1 (cfg.ID is not used): an update when the table holds any row,
// else an insert. Errors: "查询lorvo_config失败: %w", "更新lorvo_config失败: %w",
// "插入lorvo_config失败: %w". Two statements, not atomic: callers serialise saves.
Status SaveLorvoConfig(const model::LorvoConfig& cfg);

}  // namespace pricing::repository
