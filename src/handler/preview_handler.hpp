#pragma once

#include "net/http_message.hpp"
#include "service/goods_service.hpp"

namespace pricing::handler {

// The trial run of a registration: one real search and the price a cycle would set, with nothing
// stored in the stock and nothing posted to the shop.
class PreviewHandler {
 public:
  explicit PreviewHandler(service::GoodsService& engine) : engine_(engine) {}

  // POST /api/goods/preview with a JSON object: isbn, bookName, author, publishing, quality (text),
  // queryIndex (a whole number), placeholderDownPrice, minShippingFee, minPrice (numbers); each may
  // be left out (empty, 0), but an isbn or a bookName is needed. data: the decision record, marked
  // as a preview. code 400 names the field that is wrong, with no search made; 500 when the
  // settings cannot be read; 503 while the service stops.
  void Preview(const net::Request& req, net::Response& res) const;

 private:
  service::GoodsService& engine_;
};

}  // namespace pricing::handler
