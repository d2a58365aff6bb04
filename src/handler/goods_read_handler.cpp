#include "handler/goods_read_handler.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "handler/reply.hpp"
#include "net/form.hpp"
#include "net/json_reader.hpp"
#include "net/json_writer.hpp"

namespace pricing::handler {

namespace {

// Writes members whose value may be absent: null then (an amount also when it has no JSON form).
class NullableMembers {
 public:
  explicit NullableMembers(net::JsonWriter& w) : w_(w) {}
  void amount(std::string_view key, std::optional<double> v) {
    w_.key(key).numberOrNull(v);
  }
  void integer(std::string_view key, std::optional<int64_t> v) {
    w_.key(key);
    v ? w_.integer(*v) : w_.null();
  }
  void text(std::string_view key, const std::optional<std::string>& v) {
    w_.key(key);
    v ? w_.string(*v) : w_.null();
  }
  void boolean(std::string_view key, std::optional<bool> v) {
    w_.key(key);
    v ? w_.boolean(*v) : w_.null();
  }

 private:
  net::JsonWriter& w_;
};

// The newest record of a book, in short, for the stock list: when, what came of it, the price and
// the callback's outcome.
// Why the search gave no listing, and the marketplace's words when it refused (null otherwise).
void writeSearchFailure(net::JsonWriter& w, const model::PricingAttempt& a) {
  NullableMembers(w).text("searchFailure", a.searchFailure);
  w.key("refusal");
  if (!a.refusal) {
    w.null();
    return;
  }
  w.beginObject()
      .key("status").integer(a.refusal->status)
      .key("errType").string(a.refusal->errType)
      .key("message").string(a.refusal->message)
      .endObject();
}

void writeRecordSummary(net::JsonWriter& w, const model::PricingAttempt& a) {
  NullableMembers n(w);
  w.beginObject().key("startedAt").string(a.startedAt).key("outcome").string(a.outcome);
  n.amount("finalPrice", a.finalPrice);
  n.text("error", a.error);
  n.text("callback", a.callback);
  writeSearchFailure(w, a);
  n.amount("keptPrice", a.keptPrice);
  w.endObject();
}

// The book against the market: the lowest listing and the followed one (price plus shipping), the
// final price less the lowest (in cents, so that 0.1 + 0.2 reads 0.3), and whether the shop has
// the current price ("shopSync", one of model::callback).
void writeCompetition(net::JsonWriter& w, const model::Book& g, const repository::Competition* c) {
  NullableMembers n(w);
  const std::optional<double> lowest = c ? c->lowest : std::nullopt;
  n.amount("lowestListing", lowest);
  n.amount("followedListing", c ? c->followed : std::nullopt);
  std::optional<double> gap;
  if (lowest && g.finalPrice && *g.finalPrice != 0) gap = std::round((*g.finalPrice - *lowest) * 100) / 100;
  n.amount("gap", gap);
  n.text("shopSync", c ? c->sync : std::nullopt);
}

// summary: the list's form, with "lastRecord" (null when the book has none); nullptr for the
// detail's form, which carries the records whole instead.
// competition: the list's figures of the market and the shop beside the book's own (null members
// when no record gave them).
// nextDueAt, given with reprice_adaptive: when the book is next due to be searched again (its
// row's text, as updatedAt), or null when it is not due at any time (it waits, or is not priced).
void writeGoods(net::JsonWriter& w, const model::Book& g,
                const std::optional<model::PricingAttempt>* summary = nullptr,
                const repository::Competition* competition = nullptr,
                const std::optional<std::string>* nextDueAt = nullptr) {
  NullableMembers n(w);
  w.beginObject()
      .key("id").integer(g.id)
      .key("isbn").string(g.isbn)
      .key("bookName").string(g.bookName)
      .key("author").string(g.author)
      .key("publishing").string(g.publishing)
      .key("outId").string(g.outId)
      .key("quality").string(g.quality)
      .key("queryIndex").integer(g.queryIndex)
      .key("userId").string(g.userId);
  n.amount("price", g.price);
  n.amount("shippingFee", g.shippingFee);
  n.amount("placeholderDownPrice", g.placeholderDownPrice);
  n.amount("minShippingFee", g.minShippingFee);
  n.amount("minPrice", g.minPrice);
  n.amount("finalPrice", g.finalPrice);
  w.key("failCount").integer(g.failCount)
      .key("createdAt").string(g.createdAt)
      .key("updatedAt").string(g.updatedAt);
  // Before the status: the list's items end, as they always have, with the status and lastRecord.
  if (summary) writeCompetition(w, g, competition);
  w.key("status").string(g.status());
  if (nextDueAt) n.text("nextDueAt", *nextDueAt);
  if (summary) {
    w.key("lastRecord");
    *summary ? writeRecordSummary(w, **summary) : void(w.null());
  }
  w.endObject();
}

// more, when given, writes members of the caller's inside the record's object, after its own.
void writeRecord(net::JsonWriter& w, const model::PricingAttempt& a,
                 const std::function<void(net::JsonWriter&)>& more = nullptr) {
  NullableMembers n(w);
  w.beginObject().key("id").integer(a.id);
  n.integer("goodsId", a.goodsId);
  w.key("preview").boolean(a.preview).key("startedAt").string(a.startedAt).key("durationMs").integer(a.durationMs);
  n.integer("tokenId", a.tokenId);
  n.text("searchUrl", a.searchUrl);
  w.key("httpStatus").integer(a.httpStatus).key("outcome").string(a.outcome);
  n.text("error", a.error);
  // Written by the engine, and checked all the same: a text that is not an array would break the
  // whole answer.
  w.key("listings");
  net::isJsonArray(a.listings) ? w.raw(a.listings) : w.null();
  n.integer("chosenPosition", a.chosenPosition);
  n.amount("price", a.price);
  n.amount("shippingFee", a.shippingFee);
  n.amount("placeholderDownPrice", a.placeholderDownPrice);
  n.amount("minShippingFee", a.minShippingFee);
  n.amount("minPrice", a.minPrice);
  n.amount("total", a.total);
  n.boolean("floorApplied", a.floorApplied);
  n.amount("finalPrice", a.finalPrice);
  n.text("callback", a.callback);
  n.integer("callbackStatus", a.callbackStatus);
  n.text("callbackError", a.callbackError);
  n.integer("salePrice", a.salePrice);
  n.integer("cost", a.cost);
  writeSearchFailure(w, a);
  n.amount("keptPrice", a.keptPrice);
  // Only the guard rails write these: without them a record's members stay as they were.
  if (a.holdReason) n.text("holdReason", a.holdReason);
  if (a.review) n.text("review", a.review);
  if (more) more(w);
  w.endObject();
}

}  // namespace

std::string attemptJson(const model::PricingAttempt& record) {
  net::JsonWriter w;
  writeRecord(w, record);
  return w.take();
}

namespace {

// The records go in newest first until they take kDetailRecordBytes (one at least); next is the
// id to send as `before` for the older ones, or null when none is left.
void writeGoodsDetail(net::JsonWriter& w, const model::Book& goods,
                      const std::vector<model::PricingAttempt>& records, bool more = false,
                      const std::optional<std::string>* nextDueAt = nullptr) {
  w.beginObject().key("goods");
  writeGoods(w, goods, nullptr, nullptr, nextDueAt);
  w.key("records").beginArray();
  const size_t start = w.text().size();
  size_t written = 0;
  for (const auto& r : records) {
    if (written > 0 && w.text().size() - start >= kDetailRecordBytes) break;
    writeRecord(w, r);
    ++written;
  }
  w.endArray().key("next");
  (more || written < records.size()) && written > 0 ? w.integer(records[written - 1].id) : w.null();
  w.endObject();
}

// A list parameter left empty counts as absent (a form's empty search box).
std::optional<std::string> parameter(const net::FormValues& query, const char* name) {
  auto v = firstQueryValue(query, name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

constexpr const char* kRecordsLimitMessage = "limit: a whole number from 1 (more than 200 gives 200)";
constexpr const char* kBeforeMessage = "before: not a record id (a whole number from 1)";

// About the size of the detail answer: up to 200 records of some kilobytes of listings each.
size_t detailSize(const std::vector<model::PricingAttempt>& records) {
  size_t size = 1024;
  for (const auto& r : records) size += r.listings.size() + 1024;
  return size;
}

}  // namespace

std::string goodsDetailJson(const model::Book& goods, const std::vector<model::PricingAttempt>& records) {
  net::JsonWriter w;
  w.reserve(detailSize(records));
  writeGoodsDetail(w, goods, records);
  return w.take();
}

void GoodsReadHandler::goodsDetail(const net::Request& req, net::Response& res) const {
  if (req.method != "GET") {
    JsonReply(405).message("method: use GET").writeTo(res);
    return;
  }
  auto given = firstQueryValue(net::parseQuery(req.rawQuery).values, "id");
  if (!given || given->empty()) {
    JsonReply(400).message("id: missing (use ?id=N)").writeTo(res);
    return;
  }
  auto id = parseIntStrict(*given);
  if (!id) {
    JsonReply(400).message("id: not a whole number").writeTo(res);
    return;
  }
  auto goods = goods_.findById(*id);
  if (!goods) {
    JsonReply(500).message(goods.error().message()).writeTo(res);
    return;
  }
  if (!*goods) {
    JsonReply(404).message("id: no goods with id " + std::to_string(*id)).writeTo(res);
    return;
  }
  const net::FormValues query = net::parseQuery(req.rawQuery).values;
  auto pageSize = wholeQueryValue(query, "limit", 1, kRecordsLimitMessage);
  if (!pageSize) return JsonReply(400).message(pageSize.error().message()).writeTo(res);
  const int64_t limit = std::min(pageSize->value_or(kDetailRecords), kDetailRecords);
  auto before = wholeQueryValue(query, "before", 1, kBeforeMessage);
  if (!before) return JsonReply(400).message(before.error().message()).writeTo(res);
  // One record more than the page tells whether older ones follow.
  auto records = attempts_.listForGoods(*id, limit + 1, *before);
  if (!records) {
    JsonReply(500).message(records.error().message()).writeTo(res);
    return;
  }
  const bool more = static_cast<int64_t>(records->size()) > limit;
  if (more) records->pop_back();
  std::optional<std::string> due;
  if (dues_) {
    const int64_t ids[] = {*id};
    auto found = dues_->dueTimes(ids);
    if (!found) return JsonReply(500).message(found.error().message()).writeTo(res);
    if (auto it = found->find(*id); it != found->end() && (*goods)->status() != std::string_view("waiting"))
      due = it->second;
  }
  JsonReply(200)
      .message("success")
      .dataWith(std::min(detailSize(*records), kDetailRecordBytes + 65536),
                [&](net::JsonWriter& w) { writeGoodsDetail(w, **goods, *records, more, dues_ ? &due : nullptr); })
      .writeTo(res);
}

namespace {

constexpr int64_t kDefaultPage = 50;
constexpr int64_t kMaxPage = 500;

}  // namespace

Result<repository::StockFilter::Status> stockStatusNamed(std::string_view name) {
  using S = repository::StockFilter::Status;
  static const std::pair<const char*, S> kStatuses[] = {
      {"all", S::all},         {"waiting", S::waiting}, {"priced", S::priced},
      {"failing", S::failing}, {"held", S::held},       {"paused", S::paused},
      {"unsynced", S::unsynced}, {"due", S::due}};
  auto it = std::find_if(std::begin(kStatuses), std::end(kStatuses), [&](const auto& s) { return name == s.first; });
  // The message names the statuses every route that reads a filter had from the start; scripts
  // compare it.
  if (it == std::end(kStatuses)) return pricing::fail("status: one of waiting, priced, failing, held, paused, all");
  return it->second;
}

Result<repository::StockFilter> stockFilterParameters(const net::FormValues& query) {
  repository::StockFilter filter;
  if (auto status = parameter(query, "status")) {
    auto named = stockStatusNamed(*status);
    if (!named) return std::unexpected(named.error());
    filter.status = *named;
  }
  if (auto q = parameter(query, "q")) filter.q = *q;
  return filter;
}

namespace {

// The list's parameters, or the message of the first bad one.
struct ListParameters {
  repository::StockFilter filter;
  int64_t limit = kDefaultPage;
  std::optional<int64_t> after;
  std::optional<repository::StockSort> sort;  // none: newest first, paged by `after`
  int64_t offset = 0;                         // with a sort: the books before the page
};

constexpr const char* kSortMessage = "sort: one of price, gap, updated, failures (a leading - sorts high to low)";

Result<repository::StockSort> sortNamed(std::string_view name) {
  using B = repository::StockSort::By;
  repository::StockSort sort;
  if (name.starts_with('-')) {
    sort.descending = true;
    name.remove_prefix(1);
  }
  static const std::pair<const char*, B> kKeys[] = {
      {"price", B::price}, {"gap", B::gap}, {"updated", B::updated}, {"failures", B::failures}};
  auto it = std::find_if(std::begin(kKeys), std::end(kKeys), [&](const auto& k) { return name == k.first; });
  if (it == std::end(kKeys)) return pricing::fail(kSortMessage);
  sort.by = it->second;
  return sort;
}

Result<ListParameters> listParameters(const net::Request& req) {
  const net::FormValues query = net::parseQuery(req.rawQuery).values;
  ListParameters p;
  auto filter = stockFilterParameters(query);
  if (!filter) return std::unexpected(filter.error());
  p.filter = std::move(*filter);
  if (auto limit = parameter(query, "limit")) {
    auto v = parseIntStrict(*limit);
    if (!v || *v < 1 || *v > kMaxPage) return pricing::fail("limit: a number from 1 to 500");
    p.limit = *v;
  }
  if (auto after = parameter(query, "after")) {
    auto v = parseIntStrict(*after);
    if (!v || *v < 1) return pricing::fail("after: not a goods id (use the list's \"next\")");
    p.after = *v;
  }
  if (auto sort = parameter(query, "sort")) {
    auto named = sortNamed(*sort);
    if (!named) return std::unexpected(named.error());
    if (p.after) return pricing::fail("after: pages of a sorted list go by offset (use the list's \"nextOffset\")");
    p.sort = *named;
  }
  if (auto offset = parameter(query, "offset")) {
    auto v = parseIntStrict(*offset);
    if (!v || *v < 0) return pricing::fail("offset: a whole number from 0");
    if (!p.sort) return pricing::fail("offset: only with sort (pages of the newest first go by after)");
    p.offset = *v;
  }
  return p;
}

}  // namespace

void GoodsReadHandler::goodsList(const net::Request& req, net::Response& res) const {
  auto p = listParameters(req);
  if (!p) return JsonReply(400).message(p.error().message()).writeTo(res);
  // One row more than the page tells whether another page follows.
  auto rows = p->sort ? goods_.listStockSorted(p->filter, *p->sort, p->limit + 1, p->offset)
                      : goods_.listStock(p->filter, p->limit + 1, p->after);
  if (!rows) return JsonReply(500).message(rows.error().message()).writeTo(res);
  auto total = goods_.countStock(p->filter);
  if (!total) return JsonReply(500).message(total.error().message()).writeTo(res);
  const bool more = static_cast<int64_t>(rows->size()) > p->limit;
  if (more) rows->pop_back();

  std::vector<int64_t> ids;
  ids.reserve(rows->size());
  for (const auto& g : *rows) ids.push_back(g.id);
  auto newest = attempts_.newestOfEach(ids);
  if (!newest) return JsonReply(500).message(newest.error().message()).writeTo(res);
  std::unordered_map<int64_t, model::PricingAttempt*> newestOf;
  for (auto& a : *newest)
    if (a.goodsId) newestOf.emplace(*a.goodsId, &a);
  auto competition = goods_.competitionOf(ids);
  if (!competition) return JsonReply(500).message(competition.error().message()).writeTo(res);
  std::unordered_map<int64_t, const repository::Competition*> competitionOf;
  for (const auto& c : *competition) competitionOf.emplace(c.goodsId, &c);

  std::map<int64_t, std::string> dueOf;
  if (dues_) {
    auto found = dues_->dueTimes(ids);
    if (!found) return JsonReply(500).message(found.error().message()).writeTo(res);
    dueOf = std::move(*found);
  }

  net::JsonWriter w;
  w.beginObject().key("items").beginArray();
  for (const auto& g : *rows) {
    std::optional<model::PricingAttempt> summary;
    if (auto it = newestOf.find(g.id); it != newestOf.end()) summary = std::move(*it->second);
    auto seen = competitionOf.find(g.id);
    std::optional<std::string> due;
    if (auto it = dueOf.find(g.id); it != dueOf.end() && g.status() != std::string_view("waiting")) due = it->second;
    writeGoods(w, g, &summary, seen == competitionOf.end() ? nullptr : seen->second, dues_ ? &due : nullptr);
  }
  // A sorted list pages by offset: `next` stays null there, and nextOffset is only in its answer.
  w.endArray().key("next");
  more && !p->sort ? w.integer(rows->back().id) : w.null();
  w.key("total").integer(*total);
  if (p->sort) {
    w.key("nextOffset");
    more ? w.integer(p->offset + p->limit) : w.null();
  }
  w.endObject();
  JsonReply(200).message("success").data(w.text()).writeTo(res);
}

namespace {

constexpr int64_t kDefaultRecords = 20;
constexpr int64_t kMaxRecords = 200;
// Enough of a title to tell the book in a list; the detail has it whole.
constexpr int64_t kListTitleChars = 200;

struct RecordsParameters {
  int64_t limit = kDefaultRecords;
  int64_t after = 0;
  int64_t before = std::numeric_limits<int64_t>::max();
};

Result<RecordsParameters> recordsParameters(const net::Request& req) {
  const net::FormValues query = net::parseQuery(req.rawQuery).values;
  RecordsParameters p;
  auto limit = wholeQueryValue(query, "limit", 1, kRecordsLimitMessage);
  if (!limit) return std::unexpected(limit.error());
  if (*limit) p.limit = std::min(**limit, kMaxRecords);
  auto after = wholeQueryValue(query, "after", 0, "after: not a record id (a whole number from 0)");
  if (!after) return std::unexpected(after.error());
  p.after = after->value_or(p.after);
  auto before = wholeQueryValue(query, "before", 1, kBeforeMessage);
  if (!before) return std::unexpected(before.error());
  p.before = before->value_or(p.before);
  return p;
}

}  // namespace

void GoodsReadHandler::newestRecords(const net::Request& req, net::Response& res) const {
  auto p = recordsParameters(req);
  if (!p) return JsonReply(400).message(p.error().message()).writeTo(res);
  // One record more than the page tells whether older ones follow.
  auto rows = attempts_.newestAcrossStock(p->after, p->before, p->limit + 1, kListTitleChars);
  if (!rows) return JsonReply(500).message(rows.error().message()).writeTo(res);
  const bool more = static_cast<int64_t>(rows->size()) > p->limit;
  if (more) rows->pop_back();

  size_t size = 1024;
  for (const auto& r : *rows) size += r.record.listings.size() + 1536;
  JsonReply(200)
      .message("success")
      .dataWith(size,
                [&](net::JsonWriter& w) {
                  w.beginObject().key("items").beginArray();
                  for (const auto& r : *rows) {
                    writeRecord(w, r.record, [&](net::JsonWriter& m) {
                      m.key("bookName");
                      r.bookName ? m.string(*r.bookName) : m.null();
                    });
                  }
                  w.endArray().key("next");
                  more ? w.integer(rows->back().record.id) : w.null();
                  w.endObject();
                })
      .writeTo(res);
}

}  // namespace pricing::handler
