/*
 * Lists the prices held for review and carries out the seller's approvals and rejections. The list
 * is paged by seq, while answers go by book id, handed on one at a time in the order given. Both
 * check their input first, with code 400 when it is wrong, and answer 500 when the call behind
 * them fails.
 */
#include "handler/review_handler.hpp"

#include <string>
#include <vector>

#include "handler/json_body.hpp"
#include "handler/reply.hpp"
#include "handler/stock_request.hpp"
#include "net/form.hpp"
#include "net/json_writer.hpp"
#include "net/logger.hpp"

namespace pricing::handler {

namespace {

constexpr int64_t kDefaultLimit = 100;
constexpr int64_t kMostListed = 500;
constexpr size_t kMostIds = 1000;

// A whole-number parameter from `least`, or `fallback` when absent or empty.
Result<int64_t> wholeOr(const net::FormValues& query, const char* name, int64_t least, int64_t fallback) {
  // The result has two layers: an error for bad text, and an empty optional for an absent
  // parameter, which becomes the fallback.
  auto v =
      wholeQueryValue(query, name, least, std::string(name) + ": not a whole number from " + std::to_string(least));
  if (!v) return std::unexpected(v.error());
  return v->value_or(fallback);
}

// The "ids" member: 1 to kMostIds book ids, as the stock's actions read them.
Result<std::vector<int64_t>> idsOf(const net::JsonValue& body) {
  const net::JsonValue* ids = net::JsonFields(body).value("ids");
  if (!ids) return pricing::fail("ids: missing");
  return goodsIdsMember(*ids, kMostIds);
}

}  // namespace

void ReviewHandler::List(const net::Request& req, net::Response& res) const {
  const net::FormValues query = net::parseQuery(req.rawQuery).values;
  auto limit = wholeOr(query, "limit", 1, kDefaultLimit);
  if (!limit) return JsonReply(400).message(limit.error().message()).writeTo(res);
  auto after = wholeOr(query, "after", 0, 0);
  if (!after) return JsonReply(400).message(after.error().message()).writeTo(res);
  // A limit above 500 is lowered, not refused: limit=9000 gives pages of 500.
  const int64_t pageSize = std::min(*limit, kMostListed);
  // One more than the page tells whether another page follows.
  auto held = review_.list(pageSize + 1, *after);
  if (!held) return JsonReply(500).message(held.error().message()).writeTo(res);
  const bool more = static_cast<int64_t>(held->size()) > pageSize;
  // Dropping the extra row makes held->back() the last row shown, whose seq is sent as `next`.
  if (more) held->pop_back();
  net::JsonWriter w;
  w.beginObject().key("items").beginArray();
  for (const repository::HeldPrice& h : *held) {
    // The chain stops after the changePercent key, so exactly one value must follow it. A stored
    // price of 20 and a proposed one of 25 give (25 - 20) * 100 / 20 = 25; a stored price of 0
    // gives null, as it cannot be divided by.
    w.beginObject()
        .key("seq").integer(h.seq)
        .key("id").integer(h.goodsId)
        .key("bookName").string(h.bookName)
        .key("isbn").string(h.isbn)
        .key("outId").string(h.outId)
        .key("storedPrice").numberOrNull(h.storedPrice)
        .key("proposedPrice").number(h.finalPrice)
        .key("changePercent");
    // The change against the stored price; none for a first pricing.
    h.storedPrice && *h.storedPrice != 0 ? w.number((h.finalPrice - *h.storedPrice) * 100 / *h.storedPrice)
                                         : w.null();
    w.key("guard").string(h.guard)
        .key("reason").string(h.reason)
        .key("median").numberOrNull(h.median)
        .key("recordId");
    h.attemptId ? w.integer(*h.attemptId) : w.null();
    w.key("heldAt").string(h.heldAt).endObject();
  }
  w.endArray().key("next");
  // back() is read only when another page follows; otherwise null ends the paging.
  more && !held->empty() ? w.integer(held->back().seq) : w.null();
  w.endObject();
  JsonReply(200).message("success").data(w.text()).writeTo(res);
}

// The whole id list is read before the first id is answered, so a malformed list changes nothing.
// After that there is no undoing: if ids 4, 7 and 9 are sent and 7 fails, 4 stays answered, 9 is
// not tried, and the reply names 7 without the results gathered so far.
void ReviewHandler::answer(const net::Request& req, net::Response& res, bool approve) const {
  auto body = jsonObjectBody(req);
  if (!body) return JsonReply(400).message(body.error().message()).writeTo(res);
  auto ids = idsOf(*body);
  if (!ids) return JsonReply(400).message(ids.error().message()).writeTo(res);
  net::JsonWriter w;
  w.beginObject().key("results").beginArray();
  for (int64_t id : *ids) {
    auto done = approve ? answers_.approve(id) : answers_.reject(id);
    if (!done) {
      // What was answered before the failure stands; the seller sees which id it stopped at.
      net::logLine("[Review] " + net::logSafe(done.error().message()));
      return JsonReply(500).message("goods " + std::to_string(id) + ": " + done.error().message()).writeTo(res);
    }
    // A result other than applied is reported as notFound and does not stop the loop.
    w.beginObject().key("id").integer(id).key("result").string(
        *done == service::PriceReview::Result::applied ? "applied" : "notFound");
    w.endObject();
  }
  w.endArray().endObject();
  JsonReply(200).message("success").data(w.text()).writeTo(res);
}

}  // namespace pricing::handler
