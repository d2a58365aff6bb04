/*
 * Sends stored prices to the shop again, for one book or for a run of undelivered ones, and
 * answers with one JSON reply. Both methods go through engine_.resendCallback, which gives either
 * an error or a kind, and a report that is read here when the kind is posted. Resend turns the
 * kind into its own reply code, while ResendFailed counts the outcomes and stops early on those
 * that end the whole run. The handler keeps no state between requests.
 */
#include "handler/callback_handler.hpp"

#include <string>

#include "handler/json_body.hpp"
#include "handler/reply.hpp"
#include "net/json_writer.hpp"
#include "net/logger.hpp"
#include "service/callback_outbox.hpp"

namespace pricing::handler {

void CallbackHandler::Resend(const net::Request& req, net::Response& res) const {
  auto body = jsonObjectBody(req);
  if (!body) return JsonReply(400).message(body.error().message()).writeTo(res);
  auto id = requiredInteger(*body, "id");
  if (!id) return JsonReply(400).message(id.error().message()).writeTo(res);
  auto resent = engine_.resendCallback(*id, req.clientGone);
  if (!resent) {
    net::logLine("[Resend] " + resent.error().message());
    return JsonReply(500).message(resent.error().message()).writeTo(res);
  }
  const std::string book = "goods " + std::to_string(*id);
  using Kind = service::GoodsService::Resend::Kind;
  // Only posted leaves the switch, so the code below reads the report just for a price that was
  // posted; a new kind needs its own return here.
  switch (resent->kind) {
    case Kind::notFound: return JsonReply(404).message(book + " not found").writeTo(res);
    case Kind::notPriced: return JsonReply(409).message(book + " has no price to send yet").writeTo(res);
    case Kind::notConfigured: return JsonReply(409).message("callback_url: not set").writeTo(res);
    case Kind::inFlight:
      return JsonReply(409).message(book + ": a resend of its price is already being sent").writeTo(res);
    case Kind::clientGone:
      return JsonReply(499).message("the client left: " + book + " not sent").writeTo(res);
    case Kind::posted: break;
  }
  const service::CallbackReport& r = resent->report;
  net::JsonWriter w;
  w.beginObject().key("callback").string(r.callback).key("callbackStatus");
  r.status ? w.integer(*r.status) : w.null();
  w.key("callbackError");
  r.error ? w.string(*r.error) : w.null();
  w.key("salePrice").integer(r.salePrice.value_or(0)).key("cost").integer(r.cost.value_or(0)).endObject();
  // A status of 204 gives code 200 and "success"; 503 gives 502 and "callback refused: status
  // 503"; no status at all gives 502 and "callback failed: " with the report's error.
  const bool taken = r.status && service::delivered(*r.status);
  const std::string message = taken       ? "success"
                              : r.status ? "callback refused: status " + std::to_string(*r.status)
                                         : "callback failed: " + r.error.value_or("");
  JsonReply(taken ? 200 : 502).message(message).data(w.text()).writeTo(res);
}

void CallbackHandler::ResendFailed(const net::Request& req, net::Response& res) const {
  auto body = jsonObjectBody(req);
  if (!body) return JsonReply(400).message(body.error().message()).writeTo(res);
  // The constructor lets recent_ be null, so this check must come before the first use of it.
  if (!recent_) return JsonReply(500).message("resend-failed: not wired").writeTo(res);
  auto ids = recent_->undelivered(repository::kAttentionRecentRecords);
  if (!ids) return JsonReply(500).message(ids.error().message()).writeTo(res);
  int64_t delivered = 0, failed = 0, skipped = 0;
  // Books are posted in turn, so an early return leaves the earlier posts sent and answers without
  // the counts.
  for (int64_t id : *ids) {
    auto resent = engine_.resendCallback(id, req.clientGone);
    if (!resent) {
      net::logLine("[Resend] " + resent.error().message());
      return JsonReply(500).message(resent.error().message()).writeTo(res);
    }
    using Kind = service::GoodsService::Resend::Kind;
    if (resent->kind == Kind::notConfigured) return JsonReply(409).message("callback_url: not set").writeTo(res);
    // The client left: what was sent stands, the rest waits for the next ask.
    if (resent->kind == Kind::clientGone) return JsonReply(499).message("the client left").writeTo(res);
    // A book that gets this far raises exactly one counter, so in a 200 reply they add up to
    // matched: 5 matched may be 3 delivered, 1 failed and 1 skipped.
    if (resent->kind != Kind::posted) {
      ++skipped;
    } else if (resent->report.status && service::delivered(*resent->report.status)) {
      ++delivered;
    } else {
      ++failed;
    }
  }
  net::JsonWriter w;
  w.beginObject()
      .key("matched").integer(static_cast<int64_t>(ids->size()))
      .key("delivered").integer(delivered)
      .key("failed").integer(failed)
      .key("skipped").integer(skipped)
      .endObject();
  JsonReply(200).message("success").data(w.text()).writeTo(res);
}

}  // namespace pricing::handler
