/*
 * Turns the parsed JSON of stock requests into typed values: which books a request means, and
 * which columns an edit sets. stockSelection walks the body's members once and hands "ids" to
 * goodsIdsMember and "filter" to filterMember. goodsChanges matches members against two tables
 * that tie a JSON name to a field of GoodsChanges. Reading stops at the first bad member in the
 * body's order, and the error text starts with that member's name or path. Nothing is kept between
 * calls.
 */
#include "handler/stock_request.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/text.hpp"
#include "handler/goods_read_handler.hpp"

namespace pricing::handler {

namespace {

bool sameName(std::string_view a, std::string_view b) { return equalsIgnoreAsciiCase(a, b); }

}  // namespace

// Order and repeats are kept: with most = 3, [7, 5, 7] gives {7, 5, 7}, while four ids are refused
// before one of them is looked at.
Result<std::vector<int64_t>> goodsIdsMember(const net::JsonValue& v, size_t most) {
  if (v.kind != net::JsonValue::Kind::Array) return pricing::fail("ids: an array of goods ids is needed");
  if (v.items.empty() || v.items.size() > most)
    return pricing::fail("ids: 1 to " + std::to_string(most) + " ids, " + std::to_string(v.items.size()) + " given");
  std::vector<int64_t> ids;
  ids.reserve(v.items.size());
  for (size_t i = 0; i < v.items.size(); ++i) {
    const net::JsonValue& item = v.items[i];
    // The message shows the value in the form that helps most: an integer by its value, another
    // number by its text, anything else by its kind. [4, 0] fails with "ids[1]: not a goods id:
    // 0"; the index counts from 0.
    if (item.kind != net::JsonValue::Kind::Integer || item.integer < 1)
      return pricing::fail("ids[" + std::to_string(i) + "]: not a goods id: " +
                           (item.kind == net::JsonValue::Kind::Integer ? std::to_string(item.integer)
                            : item.isNumber()                          ? item.text
                                                                       : std::string(net::jsonKindName(item))));
    ids.push_back(item.integer);
  }
  return ids;
}

namespace {

// Both members are optional, so {} is a valid filter with the defaults of StockFilter. An unknown
// name is refused, because passing over a misspelt "status" would leave that condition at its
// default and select other books than the caller meant.
Result<repository::StockFilter> filterMember(const net::JsonValue& v) {
  if (v.kind != net::JsonValue::Kind::Object) return pricing::fail("filter: an object with status and q is needed");
  repository::StockFilter filter;
  for (const auto& [name, value] : v.members) {
    if (sameName(name, "status")) {
      if (value.kind != net::JsonValue::Kind::String) return pricing::fail("filter.status: not a string");
      auto status = stockStatusNamed(value.text);
      if (!status) return pricing::fail("filter." + status.error().message());
      filter.status = *status;
    } else if (sameName(name, "q")) {
      if (value.kind != net::JsonValue::Kind::String) return pricing::fail("filter.q: not a string");
      filter.q = value.text;
    } else {
      return pricing::fail("filter." + name + ": unknown member (status, q)");
    }
  }
  return filter;
}

}  // namespace

// The caller must have checked that body is an object, since only its members are looked at here.
// A repeated member overwrites the earlier one, but each occurrence has to be valid.
Result<StockSelection> stockSelection(const net::JsonValue& body, std::initializer_list<std::string_view> others) {
  StockSelection selection;
  // selection.filter is not an optional, so this flag is what tells a given but empty filter from
  // none at all.
  bool hasFilter = false;
  for (const auto& [name, value] : body.members) {
    if (sameName(name, "ids")) {
      auto ids = goodsIdsMember(value, kMaxActionIds);
      if (!ids) return std::unexpected(ids.error());
      selection.ids = std::move(*ids);
    } else if (sameName(name, "filter")) {
      auto filter = filterMember(value);
      if (!filter) return std::unexpected(filter.error());
      selection.filter = std::move(*filter);
      hasFilter = true;
    } else if (sameName(name, "dryRun")) {
      if (value.kind != net::JsonValue::Kind::Bool) return pricing::fail("dryRun: not true or false");
      // Names in `others` are only let through here; reading and checking their values stays with
      // the caller.
      selection.dryRun = value.boolean;
    } else if (std::none_of(others.begin(), others.end(), [&](std::string_view o) { return sameName(name, o); })) {
      return pricing::fail(name + ": unknown member");
    }
  }
  // Tested after the loop because members come in any order. From here on exactly one of the two
  // was given, so callers can tell which by whether selection.ids has a value.
  if (selection.ids && hasFilter) return pricing::fail("ids: give either ids or filter, not both");
  if (!selection.ids && !hasFilter) return pricing::fail("ids: missing (or a filter)");
  return selection;
}

namespace {

// A pointer to member lets one loop in goodsChanges serve every text; a new text column needs only
// a row in kTexts.
struct TextMember {
  const char* member;
  size_t maxBytes;
  std::optional<std::string> repository::GoodsChanges::*field;
};

constexpr TextMember kTexts[] = {
    {"isbn", kMaxTextBytes, &repository::GoodsChanges::isbn},
    {"bookName", kMaxTitleBytes, &repository::GoodsChanges::bookName},
    {"author", kMaxTextBytes, &repository::GoodsChanges::author},
    {"publishing", kMaxTextBytes, &repository::GoodsChanges::publishing},
    {"quality", kMaxTextBytes, &repository::GoodsChanges::quality},
    {"outId", kMaxTextBytes, &repository::GoodsChanges::outId},
    {"userId", kMaxTextBytes, &repository::GoodsChanges::userId},
};

// No range goes with an amount: a negative one passes goodsChanges, and a caller that needs 0 or
// more checks that itself.
struct AmountMember {
  const char* member;
  std::optional<double> repository::GoodsChanges::*field;
};

constexpr AmountMember kAmounts[] = {
    {"placeholderDownPrice", &repository::GoodsChanges::placeholderDownPrice},
    {"minShippingFee", &repository::GoodsChanges::minShippingFee},
    {"minPrice", &repository::GoodsChanges::minPrice},
};

}  // namespace

// A field left empty means the member was not given. A JSON null is refused as the wrong type and
// so cannot clear a column, while "" is taken as a value. Unknown names are passed over silently,
// so a caller that wants them refused must check the names first.
Result<repository::GoodsChanges> goodsChanges(const net::JsonValue& body) {
  repository::GoodsChanges changes;
  // A member given twice: the last one counts, as everywhere else in the service's bodies.
  for (const auto& [name, value] : body.members) {
    auto text = std::find_if(std::begin(kTexts), std::end(kTexts), [&](const TextMember& t) { return sameName(name, t.member); });
    if (text != std::end(kTexts)) {
      if (value.kind != net::JsonValue::Kind::String) return pricing::fail(std::string(text->member) + ": not a string");
      // The limit counts bytes, not characters: a Chinese character usually takes three in UTF-8,
      // so a title of 1024 bytes holds about 341 of them.
      if (value.text.size() > text->maxBytes)
        return pricing::fail(std::string(text->member) + ": longer than " + std::to_string(text->maxBytes) +
                             " bytes (UTF-8), " + std::to_string(value.text.size()) + " given");
      changes.*(text->field) = value.text;
      continue;
    }
    auto amount = std::find_if(std::begin(kAmounts), std::end(kAmounts),
                               [&](const AmountMember& a) { return sameName(name, a.member); });
    if (amount != std::end(kAmounts)) {
      // Infinity and NaN are stopped here, before they can reach the price arithmetic.
      if (!value.isNumber() || !std::isfinite(value.real))
        return pricing::fail(std::string(amount->member) + ": not a number");
      changes.*(amount->field) = value.real;
      continue;
    }
    if (sameName(name, "queryIndex")) {
      if (value.kind != net::JsonValue::Kind::Integer) return pricing::fail("queryIndex: not a whole number");
      changes.queryIndex = value.integer;
    }
  }
  return changes;
}

// Matches the column name exactly, case included. A column not in the table comes back as it was
// given, and that view lives only as long as the caller's text; the mapped names are literals and
// stay valid.
std::string_view editMemberOf(std::string_view column) {
  static const std::pair<std::string_view, std::string_view> kNames[] = {
      {"isbn", "isbn"},
      {"book_name", "bookName"},
      {"author", "author"},
      {"publishing", "publishing"},
      {"out_id", "outId"},
      {"quality", "quality"},
      {"query_index", "queryIndex"},
      {"user_id", "userId"},
      {"placeholder_down_price", "placeholderDownPrice"},
      {"min_shipping_fee", "minShippingFee"},
      {"min_price", "minPrice"},
  };
  for (const auto& [col, member] : kNames)
    if (col == column) return member;
  return column;
}

}  // namespace pricing::handler
