#pragma once

#include <memory>

#include "net/http_message.hpp"
#include "service/goods_service.hpp"

namespace pricing::handler {

// "/api/goods/query": registers one book for pricing.
class GoodsHandler {
 public:
  explicit GoodsHandler(std::shared_ptr<service::GoodsService> goodsService) : goodsService_(std::move(goodsService)) {}
  void QueryGoods(const net::Request& req, net::Response& res) const;

 private:
  std::shared_ptr<service::GoodsService> goodsService_;
};

std::shared_ptr<GoodsHandler> NewGoodsHandler(std::shared_ptr<service::GoodsService> goodsService);

}  // namespace pricing::handler
