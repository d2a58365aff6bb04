#include "handler/goods_action_handler.hpp"

#include <string>

#include "handler/json_body.hpp"
#include "handler/reply.hpp"
#include "net/json_writer.hpp"
#include "net/logger.hpp"

namespace pricing::handler {

void GoodsActionHandler::Requeue(const net::Request& req, net::Response& res) const {
  auto body = jsonObjectBody(req);
  if (!body) return JsonReply(400).message(body.error().message()).writeTo(res);
  auto id = requiredInteger(*body, "id");
  if (!id) return JsonReply(400).message(id.error().message()).writeTo(res);
  auto found = goods_.Requeue(*id);
  if (!found) {
    net::logLine("[Requeue] " + found.error().message());
    return JsonReply(500).message(found.error().message()).writeTo(res);
  }
  if (!*found) return JsonReply(404).message("goods " + std::to_string(*id) + " not found").writeTo(res);
  net::logLine("商品[" + std::to_string(*id) + "]已重新排队");
  auto row = goods_.findById(*id);
  if (!row) return JsonReply(500).message(row.error().message()).writeTo(res);
  std::optional<double> kept;
  if (*row && (*row)->finalPrice && *(*row)->finalPrice != 0) kept = (*row)->finalPrice;
  net::JsonWriter w;
  w.beginObject().key("id").integer(*id).key("finalPrice").numberOrNull(kept).key("keepsPrice").boolean(
      kept.has_value());
  w.endObject();
  JsonReply(200).message("success").data(w.text()).writeTo(res);
}

}  // namespace pricing::handler
