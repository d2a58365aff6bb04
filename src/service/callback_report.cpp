/*
 * Turns the result of one callback post into a log line and a report. The report starts as failed
 * and only a 2xx answer changes that, so both early returns leave it so.
 */
#include "service/callback_report.hpp"

#include "net/logger.hpp"

namespace pricing::service {

CallbackReport reportCallback(const CallbackValues& values, const Result<int>& sent) {
  CallbackReport report;
  report.salePrice = values.salePrice;
  report.cost = values.cost;
  report.callback = model::callback::kFailed;
  if (!sent) {
    net::logLine("回调失败: " + net::logSafe(sent.error().message()));
    report.error = sent.error().message();
    return report;
  }
  // Set before the status is judged, so a refusal keeps its code; error stays empty then.
  report.status = *sent;
  // A shop that answers 500 has not taken the price, whatever else its answer says.
  if (!delivered(*sent)) {
    net::logLine("回调失败: 状态码 " + std::to_string(*sent));
    return report;
  }
  net::logLine("回调成功: product_id=" + net::logSafe(values.productID) + ", user_id=" + net::logSafe(values.userID) +
               ", sale_price=" + std::to_string(values.salePrice) + ", cost=" + std::to_string(values.cost));
  report.callback = model::callback::kSent;
  return report;
}

}  // namespace pricing::service
