/*
 * Answers a request for a test alert: a valid JSON body lets the sender try its webhooks, and each
 * answer becomes one object in the reply.
 */
#include "handler/alerts_handler.hpp"

#include "handler/json_body.hpp"
#include "handler/reply.hpp"
#include "net/json_writer.hpp"

namespace pricing::handler {

void AlertsHandler::test(const net::Request& req, net::Response& res) const {
  auto body = jsonObjectBody(req);
  if (!body) return JsonReply(400).message(body.error().message()).writeTo(res);
  net::JsonWriter w;
  w.beginObject().key("results").beginArray();
  for (const auto& r : sender_.sendTest()) {
    w.beginObject()
        .key("webhook").string(r.webhook)
        .key("kind").string(r.kind)
        .key("result").string(service::outcomeName(r.answer.outcome))
        .key("detail").string(r.answer.detail)
        .endObject();
  }
  w.endArray().endObject();
  // A webhook that refused or failed still gives 200 here; only its own result tells.
  JsonReply(200).message("success").data(w.text()).writeTo(res);
}

}  // namespace pricing::handler
