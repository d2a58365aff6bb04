#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "model/pricing_attempt.hpp"
#include "service/marketplace.hpp"

namespace pricing::service {

// Whether a shop's answer counts as delivered: 2xx.
inline bool delivered(int status) { return status >= 200 && status < 300; }

// What became of a price callback, for the price's decision record.
struct CallbackReport {
  const char* callback = model::callback::kNotConfigured;
  std::optional<int> status;          // the shop's answer
  std::optional<std::string> error;   // no answer: the errors met
  std::optional<int64_t> salePrice, cost;  // as posted, hundredths
};

// Logs one try of a callback and reports it, for every way a price travels: an answer with a 2xx
// status is delivered ("回调成功: ..."); any other answer is a failure ("回调失败: 状态码 500"), as is
// no answer ("回调失败: [errors]").
CallbackReport reportCallback(const CallbackValues& values, const Result<int>& sent);

}  // namespace pricing::service
