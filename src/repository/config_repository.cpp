#include "repository/config_repository.hpp"

#include <cmath>

#include "database/db.hpp"

namespace pricing::repository {

namespace {

constexpr const char* kSelectRow1 =
    "SELECT id, new_price, placeholder_down_price, min_shipping_fee, min_price, query_index FROM lorvo_config "
    "WHERE id=1";

}  // namespace

Result<std::optional<model::LorvoConfig>> ConfigRepository::GetLorvoConfig() const {
  std::optional<model::LorvoConfig> found;
  Status st = db_.query(kSelectRow1, {}, [&](const database::Row& row) -> Status {
    model::LorvoConfig c;
    auto id = row.int64(0);
    if (!id) return std::unexpected(id.error());
    c.ID = *id;
    double* reals[] = {&c.NewPrice, &c.PlaceholderDownPrice, &c.MinShippingFee, &c.MinPrice};
    for (int i = 0; i < 4; ++i) {
      auto v = row.real(i + 1);
      if (!v) return std::unexpected(v.error());
      // No amount the service takes is infinite or NaN, but an older version saved 1e309 as
      // infinity, and another program may write anything. Such an amount reads as 0, as a bad
      // amount in a form does: nothing can price with it, and no JSON answer could show it.
      *reals[i] = std::isfinite(*v) ? *v : 0;
    }
    auto qi = row.int64(5);
    if (!qi) return std::unexpected(qi.error());
    c.QueryIndex = *qi;
    found = c;
    return {};
  });
  if (!st) return fail("查询lorvo_config失败", st.error());
  return found;
}

Status ConfigRepository::SaveLorvoConfig(const model::LorvoConfig& cfg) const {
  int64_t count = 0;
  auto st = db_.query("SELECT COUNT(*) FROM lorvo_config", {}, [&](const database::Row& row) -> Status {
    auto v = row.int64(0);
    if (!v) return std::unexpected(v.error());
    count = *v;
    return {};
  });
  if (!st) return fail("查询lorvo_config失败", st.error());
  if (count != 0) {
    auto r = db_.exec(
        "UPDATE lorvo_config SET new_price=?, placeholder_down_price=?, min_shipping_fee=?, min_price=?, "
        "query_index=? WHERE id=1",
        {cfg.NewPrice, cfg.PlaceholderDownPrice, cfg.MinShippingFee, cfg.MinPrice, cfg.QueryIndex});
    if (!r) return fail("更新lorvo_config失败", r.error());
    return {};
  }
  auto r = db_.exec(
      "INSERT INTO lorvo_config (id, new_price, placeholder_down_price, min_shipping_fee, min_price, query_index) "
      "VALUES (1, ?, ?, ?, ?, ?)",
      {cfg.NewPrice, cfg.PlaceholderDownPrice, cfg.MinShippingFee, cfg.MinPrice, cfg.QueryIndex});
  if (!r) return fail("插入lorvo_config失败", r.error());
  return {};
}

}  // namespace pricing::repository
