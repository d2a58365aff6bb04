#pragma once

#include <cstdint>
#include <string>

#include "model/book.hpp"

namespace pricing::model {

// One marketplace session token row; written in JSON as ID, Username, Token, IsEnable.
struct LorvoToken {
  int64_t ID = 0;
  std::string Username;
  std::string Token;
  bool IsEnable = false;
};

// The single price settings row (always id 1).
struct LorvoConfig {
  int64_t ID = 0;
  double NewPrice = 0;
  double PlaceholderDownPrice = 0;
  double MinShippingFee = 0;
  double MinPrice = 0;
  int64_t QueryIndex = 0;
};

// The result of one listing search; every field is text, amounts with two decimals.
struct BookInfo {
  std::string BookName;
  std::string ISBN;
  std::string Author;
  std::string Publisher;
  std::string PubDate;
  std::string Price;
  std::string ShippingFee;  // empty when the listing has no shipping entries
};

// The result of a registration; `id` is written only when not 0.
struct QueryResponse {
  int64_t Code = 0;
  std::string Message;
  int64_t ID = 0;
};

}  // namespace pricing::model
