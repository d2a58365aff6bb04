#pragma once

#include <memory>

#include "handler/config_handler.hpp"
#include "handler/goods_handler.hpp"
#include "handler/lorvo_handler.hpp"
#include "handler/token_handler.hpp"
#include "net/http_server.hpp"

namespace pricing::app {

// Sets the three CORS headers on every answer of the route and answers an "OPTIONS" request
// (exactly that, upper case) itself with 200 and an empty body.
net::Handler corsMiddleware(net::Handler next);
net::AsyncHandler corsMiddleware(net::AsyncHandler next);

struct Handlers {
  std::shared_ptr<handler::GoodsHandler> goods;
  std::shared_ptr<handler::TokenHandler> token;
  std::shared_ptr<handler::LorvoHandler> lorvo;
  std::shared_ptr<handler::ConfigHandler> config;
};

// The nine routes, each behind corsMiddleware.
void registerRoutes(net::Router& router, const Handlers& h);

}  // namespace pricing::app
