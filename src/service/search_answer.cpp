// Decoding of the marketplace's search answer.
#include "common/text.hpp"
#include "net/json_reader.hpp"
#include "service/marketplace_client.hpp"

namespace pricing::service {

namespace {

using net::JsonFields;
using net::JsonValue;

// One listing as the answer gives it; the fees keep the order of its shipping entries, because the
// last one is the one used.
struct Listing {
  std::string title, author, press, pubDateText, isbn;
  std::string shopName, quality;
  double price = 0;
  std::vector<double> shippingFees;
};

// The defaults matter: decode accepts a bare null without filling anything in, and the status of 0
// it leaves makes readSearchAnswer report a refusal.
struct SearchResponse {
  int64_t status = 0;
  std::string errType;
  std::string message;
  int64_t systemTime = 0;
  int64_t total = 0;
  std::vector<Listing> list;
};

Error typeError(std::string_view what, const JsonValue& v) {
  return Error("json: cannot unmarshal " + std::string(net::jsonKindName(v)) + " into " + std::string(what));
}

// An object member value: must be an object or null.
Status expectObject(const JsonValue* v, std::string_view what) {
  // A null pointer passes too, so callers must still test it before they read members from it.
  if (!v || v->kind == JsonValue::Kind::Object) return {};
  return std::unexpected(typeError(what, *v));
}

// A member that must be an array (or null / missing).
Status expectArray(const JsonFields& f, std::string_view name, std::vector<const JsonValue*>& out,
                   std::string_view what) {
  // With no value, out stays as the caller passed it, so an empty vector reads as an empty array.
  const JsonValue* v = f.value(name);
  if (!v) return {};
  if (v->kind != JsonValue::Kind::Array) return std::unexpected(typeError(what, *v));
  out.clear();
  // These point into the parsed tree, which must outlive out.
  for (const auto& item : v->items) out.push_back(&item);
  return {};
}

// Leaves the enclosing function with the first error, so members decoded before it stay written in
// out; decodeBody then drops the half-filled answer.
#define PRICING_TRY(expr)        \
  do {                           \
    if (auto s_ = (expr); !s_) { \
      return s_;                 \
    }                            \
  } while (0)

// A member that is kept when it is text (a number, as written, when the marketplace sends the
// condition as one), else empty.
std::string optionalText(const JsonFields& f, std::string_view name) {
  // A float keeps its text as written, while an integer is turned back into digits; booleans,
  // arrays and objects give an empty text instead of an error.
  const JsonValue* v = f.value(name);
  if (!v) return {};
  switch (v->kind) {
    case JsonValue::Kind::String:
    case JsonValue::Kind::Float: return v->text;
    case JsonValue::Kind::Integer: return std::to_string(v->integer);
    case JsonValue::Kind::Unsigned: return std::to_string(v->unsignedValue);
    default: return {};
  }
}

// A null entry passes as an empty listing, so it still takes up a position and those after it keep
// theirs.
Status decodeListing(const JsonValue& v, Listing& out) {
  if (v.kind == JsonValue::Kind::Null) return {};
  if (v.kind != JsonValue::Kind::Object) return std::unexpected(typeError("listing", v));
  JsonFields f(v);
  PRICING_TRY(f.string("title", out.title));
  PRICING_TRY(f.string("author", out.author));
  PRICING_TRY(f.string("press", out.press));
  PRICING_TRY(f.string("pubDateText", out.pubDateText));
  PRICING_TRY(f.string("isbn", out.isbn));
  PRICING_TRY(f.number("price", out.price));
  // Only shown to the seller: a value of another kind is passed over rather than making the whole
  // answer unreadable, which would stop the pricing of the book.
  out.shopName = optionalText(f, "shopName");
  out.quality = optionalText(f, "quality");
  const JsonValue* postage = f.value("postage");
  PRICING_TRY(expectObject(postage, "postage"));
  if (postage) {
    JsonFields pf(*postage);
    std::vector<const JsonValue*> entries;
    PRICING_TRY(expectArray(pf, "shippingList", entries, "shippingList"));
    for (const JsonValue* e : entries) {
      // A null entry adds a fee of 0 rather than being skipped, so shippingFees has one fee per
      // shipping entry.
      double fee = 0;
      if (e->kind == JsonValue::Kind::Object) {
        PRICING_TRY(JsonFields(*e).number("shippingFee", fee));
      } else if (e->kind != JsonValue::Kind::Null) {
        return std::unexpected(typeError("shipping entry", *e));
      }
      out.shippingFees.push_back(fee);
    }
  }
  return {};
}

// Reads from the outside in and stops without error where data or itemResponse has no value,
// leaving total at 0 and the list empty; a refusal can thus be decoded for its status and message
// alone.
Status decode(const JsonValue& root, SearchResponse& out) {
  if (root.kind == JsonValue::Kind::Null) return {};
  if (root.kind != JsonValue::Kind::Object) return std::unexpected(typeError("search answer", root));
  JsonFields f(root);
  PRICING_TRY(f.int64("status", out.status));
  PRICING_TRY(f.string("errType", out.errType));
  PRICING_TRY(f.string("message", out.message));
  PRICING_TRY(f.int64("systemTime", out.systemTime));
  const JsonValue* data = f.value("data");
  PRICING_TRY(expectObject(data, "data"));
  if (!data) return {};
  const JsonValue* item = JsonFields(*data).value("itemResponse");
  PRICING_TRY(expectObject(item, "itemResponse"));
  if (!item) return {};
  JsonFields itemFields(*item);
  PRICING_TRY(itemFields.int64("total", out.total));
  std::vector<const JsonValue*> listings;
  PRICING_TRY(expectArray(itemFields, "list", listings, "list"));
  out.list.clear();
  for (const JsonValue* l : listings) {
    Listing listing;
    // One malformed listing fails the whole answer, even if it is not the one that would be
    // picked.
    PRICING_TRY(decodeListing(*l, listing));
    out.list.push_back(std::move(listing));
  }
  return {};
}

// The first `limit` listings as a record keeps them, and how many there were.
SearchListings listingsOf(std::vector<Listing>& list, size_t limit) {
  // Moves the texts out of the listings it reports, so the caller must be done with them. With 30
  // listings and a limit of 20, count is 30 and first holds positions 1 to 20.
  SearchListings out;
  out.count = static_cast<int64_t>(list.size());
  for (size_t i = 0; i < list.size() && i < limit; ++i) {
    Listing& l = list[i];
    model::ListingSeen seen;
    seen.position = static_cast<int64_t>(i) + 1;
    seen.title = std::move(l.title);
    seen.isbn = std::move(l.isbn);
    seen.author = std::move(l.author);
    seen.press = std::move(l.press);
    seen.shopName = std::move(l.shopName);
    seen.quality = std::move(l.quality);
    seen.price = l.price;
    // The last fee, the same one readSearchAnswer puts into the book's ShippingFee, so record and
    // price agree.
    if (!l.shippingFees.empty()) seen.shippingFee = l.shippingFees.back();
    out.first.push_back(std::move(seen));
  }
  return out;
}

// Broken JSON and JSON of the wrong shape fail under the same message, followed by the particular
// error. The result owns its texts, so the parsed tree can go when this returns.
Result<SearchResponse> decodeBody(std::string_view body) {
  SearchResponse resp;
  auto parsed = net::parseJson(body);
  if (!parsed) return fail("解析JSON失败", parsed.error());
  if (auto st = decode(*parsed, resp); !st) return fail("解析JSON失败", st.error());
  return resp;
}

}  // namespace

// Positions count from 1, and one out of range falls back to the last listing: of 10 listings, 3
// gives 3, while 0 or 12 gives 10. A count of 0 gives 0, so callers must rule out an empty list
// before they subtract 1.
int64_t pickedPosition(int64_t queryIndex, int64_t count) {
  return (queryIndex >= 1 && queryIndex <= count) ? queryIndex : count;
}

Result<model::BookInfo> decodeSearchAnswer(std::string_view body, int64_t queryIndex) {
  return readSearchAnswer(body, queryIndex).listing;
}

// Sorts an answer into unreadable, refused, without listings, or picked, in that order. An
// unreadable body returns early with no listings; the other three also carry whatever listings the
// answer held.
SearchVerdict readSearchAnswer(std::string_view body, int64_t queryIndex) {
  SearchVerdict verdict;
  auto decoded = decodeBody(body);
  if (!decoded) {
    verdict.listing = std::unexpected(decoded.error());
    verdict.failure = model::search_failure::kUnreadable;
    return verdict;
  }
  const SearchResponse& resp = *decoded;
  // Tested before the listings, so any status other than 1 is a refusal even when listings came
  // with it. verdictOf looks for this same failure value when it judges a token.
  if (resp.status != 1) {
    verdict.listing = pricing::fail("错误信息: " + resp.message + "，状态码: " + resp.errType);
    verdict.failure = model::search_failure::kRefused;
    verdict.refusal = model::MarketRefusal{.status = resp.status, .errType = resp.errType, .message = resp.message};
  } else if (resp.total <= 0 || resp.list.empty()) {
    // Either sign is enough: a total of 0 with listings present fails just as a positive total
    // with an empty list does.
    verdict.listing = pricing::fail("查询失败，没有数据！");
    verdict.failure = model::search_failure::kNoListing;
  } else {
    int64_t n = static_cast<int64_t>(resp.list.size());
    // The list is not empty here, so the position is between 1 and n and the index between 0 and n
    // - 1.
    const Listing& chosen = resp.list[static_cast<size_t>(pickedPosition(queryIndex, n) - 1)];
    model::BookInfo info;
    info.BookName = chosen.title;
    info.ISBN = chosen.isbn;
    info.Author = chosen.author;
    info.Publisher = chosen.press;
    info.PubDate = chosen.pubDateText;
    info.Price = formatFixed2(chosen.price);
    if (!chosen.shippingFees.empty()) info.ShippingFee = formatFixed2(chosen.shippingFees.back());
    verdict.listing = std::move(info);
  }
  // After the chosen listing's texts were copied out of them.
  verdict.listings = listingsOf(decoded->list, decoded->list.size());
  return verdict;
}

// Does not look at the status: a refused answer gives the listings it has, perhaps none, and only
// an unreadable body is an error.
Result<SearchListings> decodeSearchListings(std::string_view body, size_t limit) {
  auto decoded = decodeBody(body);
  if (!decoded) return std::unexpected(decoded.error());
  return listingsOf(decoded->list, limit);
}

}  // namespace pricing::service
