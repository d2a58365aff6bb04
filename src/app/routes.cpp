#include "app/routes.hpp"

namespace pricing::app {

net::Handler corsMiddleware(net::Handler next) {
  return [next = std::move(next)](const net::Request& req, net::Response& res) {
    res.headers.set("Access-Control-Allow-Origin", "*");
    res.headers.set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    res.headers.set("Access-Control-Allow-Headers", "Content-Type, Authorization, X-Requested-With");
    if (req.method == "OPTIONS") {
      res.status = 200;
      return;
    }
    next(req, res);
  };
}

void registerRoutes(net::Router& router, const Handlers& h) {
  auto route = [&](const char* path, auto obj, auto method) {
    router.handle(path, corsMiddleware([obj, method](const net::Request& req, net::Response& res) {
                    ((*obj).*method)(req, res);
                  }));
  };
  route("/api/goods/query", h.goods, &handler::GoodsHandler::QueryGoods);
  route("/api/token/add", h.token, &handler::TokenHandler::BatchAddTokens);
  route("/api/token/list", h.token, &handler::TokenHandler::GetAllTokens);
  route("/api/token/delete", h.token, &handler::TokenHandler::DeleteToken);
  route("/api/token/update", h.token, &handler::TokenHandler::UpdateToken);
  route("/api/token/enabled", h.token, &handler::TokenHandler::GetEnabledTokens);
  route("/api/lorvo/login", h.lorvo, &handler::LorvoHandler::LorvoLogin);
  route("/api/config/price/get", h.config, &handler::ConfigHandler::GetConfigPrice);
  route("/api/config/price/set", h.config, &handler::ConfigHandler::SetConfigPrice);
}

}  // namespace pricing::app
