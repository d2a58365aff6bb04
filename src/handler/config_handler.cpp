#include "handler/config_handler.hpp"

#include <cmath>

#include "common/text.hpp"
#include "config/config.hpp"
#include "handler/reply.hpp"
#include "net/form.hpp"
#include "net/logger.hpp"
#include "repository/config_repository.hpp"

namespace pricing::handler {

namespace {

// A price amount from the set's form. One that reads as infinity or NaN (1e309) is 0, as text that
// does not convert is: nothing could price with it, and no answer of the get could show it.
double amountSetting(std::string_view text) {
  double v = parseFloatLenient(text);
  return std::isfinite(v) ? v : 0;
}

// The file's amounts may be .inf or .nan; like stored ones, they read as 0, so the get always has
// an answer and the seller can always see and fix the settings.
void zeroNonFinite(config::Config& c) {
  for (double* v : {&c.NewPrice, &c.PlaceholderDownPrice, &c.MinShippingFee, &c.MinPrice})
    if (!std::isfinite(*v)) *v = 0;
}

}  // namespace

void ConfigHandler::GetConfigPrice(const net::Request&, net::Response& res) {
  MutexLock lock(mu);
  auto loaded = config::Load(configPath);
  if (!loaded) {
    net::logLine("[GetConfigPrice] 读取配置失败: " + loaded.error().message());
    writeFixedError(res, "读取配置失败: ", loaded.error().message());
    return;
  }
  auto row = configRepo_.GetLorvoConfig();
  auto merged = std::make_shared<config::Config>(**loaded);
  if (!row) {
    net::logLine("[GetConfigPrice] 查询lorvo_config失败: " + row.error().message());
  } else if (*row) {
    merged->NewPrice = (*row)->NewPrice;
    merged->PlaceholderDownPrice = (*row)->PlaceholderDownPrice;
    merged->MinShippingFee = (*row)->MinShippingFee;
    merged->MinPrice = (*row)->MinPrice;
    merged->QueryIndex = (*row)->QueryIndex;
  }
  zeroNonFinite(*merged);
  config::SetGlobal(merged);
  std::string error;
  auto data = configJson(*merged, &error);
  if (!data) return writeFixedError(res, "", error);
  JsonReply(200).data(*data).message("success").writeTo(res);
}

void ConfigHandler::SetConfigPrice(const net::Request& req, net::Response& res) {
  auto form = net::RequestForm::parse(req);
  MutexLock lock(mu);
  auto row = configRepo_.GetLorvoConfig();
  if (!row) {
    net::logLine("[SetConfigPrice] 查询lorvo_config失败: " + row.error().message());
    writeFixedError(res, "查询配置失败: ", row.error().message());
    return;
  }
  model::LorvoConfig cfg = row->value_or(model::LorvoConfig{});
  if (form.bodyHas("new_price")) cfg.NewPrice = amountSetting(form.bodyValue("new_price"));
  if (form.bodyHas("placeholder_down_price"))
    cfg.PlaceholderDownPrice = amountSetting(form.bodyValue("placeholder_down_price"));
  if (form.bodyHas("min_shipping_fee")) cfg.MinShippingFee = amountSetting(form.bodyValue("min_shipping_fee"));
  if (form.bodyHas("min_price")) cfg.MinPrice = amountSetting(form.bodyValue("min_price"));
  if (form.bodyHas("query_index")) cfg.QueryIndex = parseIntLenient(form.bodyValue("query_index"));
  if (auto st = configRepo_.SaveLorvoConfig(cfg); !st) {
    net::logLine("[SetConfigPrice] 保存lorvo_config失败: " + st.error().message());
    writeFixedError(res, "保存配置失败: ", st.error().message());
    return;
  }
  net::logLine("[SetConfigPrice] 配置保存成功: new_price=" + formatFixed2(cfg.NewPrice) +
               ", placeholder_down_price=" + formatFixed2(cfg.PlaceholderDownPrice) +
               ", min_shipping_fee=" + formatFixed2(cfg.MinShippingFee) + ", min_price=" + formatFixed2(cfg.MinPrice) +
               ", query_index=" + std::to_string(cfg.QueryIndex));
  JsonReply(200).message("success").writeTo(res);
}

}  // namespace pricing::handler
