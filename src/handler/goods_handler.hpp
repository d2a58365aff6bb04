#pragma once

#include <memory>

#include "net/http_message.hpp"
#include "net/http_server.hpp"
#include "service/goods_service.hpp"

namespace pricing::handler {

// "/api/goods/query": registers one book for pricing.
class GoodsHandler {
 public:
  explicit GoodsHandler(service::GoodsService& goodsService) : goodsService_(goodsService) {}
  // Runs on the network thread; the answer is complete when done is called (see
  // service::GoodsService::QueryGoods for when).
  // Takes the request's body once it is decoded.
  void QueryGoods(net::Request& req, const std::shared_ptr<net::Response>& res, net::Done done) const;
  // The same on a thread that may wait (a worker): returns once the answer is complete.
  void QueryGoodsWaiting(const net::Request& req, net::Response& res) const;

 private:
  service::GoodsService& goodsService_;
};

inline GoodsHandler NewGoodsHandler(service::GoodsService& goodsService) { return GoodsHandler(goodsService); }

}  // namespace pricing::handler
