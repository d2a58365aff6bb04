#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "net/json_reader.hpp"
#include "repository/goods_repository.hpp"
#include "repository/stock_actions.hpp"

namespace pricing::handler {

// The most ids one request may name; more books are reached through a filter.
inline constexpr size_t kMaxActionIds = 100000;
// How many of the matched ids a dry run lists.
inline constexpr size_t kDryRunIds = 20;
// The longest texts a book takes, in bytes of UTF-8: its title, and each of its other texts.
inline constexpr size_t kMaxTitleBytes = 1024;
inline constexpr size_t kMaxTextBytes = 512;

// The books a stock action takes: the ids given, or the list's filter.
struct StockSelection {
  std::optional<std::vector<int64_t>> ids;  // in the order given
  repository::StockFilter filter;            // when no ids are given
  bool dryRun = false;
};

// The value of an "ids" member: 1 to `most` goods ids, each a whole number from 1; the error names
// the first that is not.
Result<std::vector<int64_t>> goodsIdsMember(const net::JsonValue& v, size_t most);

// Reads "ids" (1 to kMaxActionIds positive integers) or "filter" ({"status", "q"} as the list
// takes them), exactly one of them, and "dryRun" (a boolean). Any other member must be one of
// `others` (matched without regard to ASCII case, as the members are); the error names the first
// bad member.
Result<StockSelection> stockSelection(const net::JsonValue& body, std::initializer_list<std::string_view> others);

// The members of an edit, each optional: isbn, bookName, author, publishing, quality, outId, userId
// (text, the title at most kMaxTitleBytes bytes of UTF-8, the others kMaxTextBytes), queryIndex (a whole number),
// placeholderDownPrice, minShippingFee, minPrice (finite numbers). Members of other names are not
// read here. The error names the first bad member.
Result<repository::GoodsChanges> goodsChanges(const net::JsonValue& body);

// The member name of a goods_pricing column an edit sets ("min_price" → "minPrice").
std::string_view editMemberOf(std::string_view column);

}  // namespace pricing::handler
