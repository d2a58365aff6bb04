#include "handler/goods_read_handler.hpp"

#include <cmath>
#include <optional>
#include <string_view>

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
    w_.key(key);
    v && std::isfinite(*v) ? w_.number(*v) : w_.null();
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

void writeGoods(net::JsonWriter& w, const model::StoredGoods& g) {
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
      .key("updatedAt").string(g.updatedAt)
      .key("status").string(g.status())
      .endObject();
}

void writeRecord(net::JsonWriter& w, const model::PricingAttempt& a) {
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
  auto listings = net::parseJson(a.listings);
  w.key("listings");
  listings && listings->kind == net::JsonValue::Kind::Array ? w.raw(a.listings) : w.null();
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
  w.endObject();
}

}  // namespace

std::string goodsDetailJson(const model::StoredGoods& goods, const std::vector<model::PricingAttempt>& records) {
  net::JsonWriter w;
  w.beginObject().key("goods");
  writeGoods(w, goods);
  w.key("records").beginArray();
  for (const auto& r : records) writeRecord(w, r);
  w.endArray().endObject();
  return w.take();
}

void GoodsReadHandler::goodsDetail(const net::Request& req, net::Response& res) const {
  if (req.method != "GET") {
    JsonReply(405).message("method: use GET").writeTo(res);
    return;
  }
  auto query = net::parseQuery(req.rawQuery);
  auto given = query.values.find("id");
  if (given == query.values.end() || given->second.empty() || given->second.front().empty()) {
    JsonReply(400).message("id: missing (use ?id=N)").writeTo(res);
    return;
  }
  auto id = parseIntStrict(given->second.front());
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
  auto records = attempts_.listForGoods(*id, kDetailRecords);
  if (!records) {
    JsonReply(500).message(records.error().message()).writeTo(res);
    return;
  }
  JsonReply(200).message("success").data(goodsDetailJson(**goods, *records)).writeTo(res);
}

}  // namespace pricing::handler
