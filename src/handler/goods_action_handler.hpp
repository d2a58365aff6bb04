#pragma once

#include "net/http_message.hpp"
#include "repository/goods_repository.hpp"

namespace pricing::handler {

// The seller's actions on a stored book, beside the registration route.
class GoodsActionHandler {
 public:
  explicit GoodsActionHandler(const repository::GoodsRepository& goods) : goods_(goods) {}

  // POST "/api/goods/requeue", body {"id":N}: the book is searched and priced again at the next
  // tick, before any other; a priced book keeps its price until a new one is found (a failed search
  // keeps it). data {"id", "finalPrice": the price it keeps or null, "keepsPrice"}.
  // Code 404 for an unknown id, 400 for a bad body, 500 when the store fails.
  void Requeue(const net::Request& req, net::Response& res) const;

 private:
  const repository::GoodsRepository& goods_;
};

}  // namespace pricing::handler
