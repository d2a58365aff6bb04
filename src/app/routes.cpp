#include "app/routes.hpp"

#include "database/db.hpp"

namespace pricing::app {

namespace {

void setCorsHeaders(net::Response& res) {
  res.headers.set("Access-Control-Allow-Origin", "*");
  res.headers.set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
  res.headers.set("Access-Control-Allow-Headers", "Content-Type, Authorization, X-Requested-With");
}

}  // namespace

net::Handler corsMiddleware(net::Handler next) {
  return [next = std::move(next)](const net::Request& req, net::Response& res) {
    setCorsHeaders(res);
    if (req.method == "OPTIONS") {
      res.status = 200;
      return;
    }
    next(req, res);
  };
}

net::AsyncHandler corsMiddleware(net::AsyncHandler next) {
  return [next = std::move(next)](const net::Request& req, const std::shared_ptr<net::Response>& res,
                                  net::Done done) {
    setCorsHeaders(*res);
    if (req.method == "OPTIONS") {
      res->status = 200;
      return done();
    }
    next(req, res, std::move(done));
  };
}

void registerRoutes(net::Router& router, const Handlers& h) {
  auto route = [&](const char* path, auto obj, auto method) {
    router.handle(path, corsMiddleware([obj, method](const net::Request& req, net::Response& res) {
                    ((*obj).*method)(req, res);
                  }));
  };
  // Reads of a few rows (and of the small settings file) take microseconds unless a write holds
  // the connection: while none does, they run on the network thread, skipping two thread hops.
  // Writes wait for the disk and the login for the marketplace: those always go to a worker.
  auto quickRead = [&](const char* path, auto obj, auto method) {
    router.handle(path,
                  corsMiddleware([obj, method](const net::Request& req, net::Response& res) {
                    database::QuickReads quick;
                    ((*obj).*method)(req, res);
                  }),
                  [] {
                    const database::Database* db = database::DB();
                    return db == nullptr || db->idle();
                  });
  };
  // A registration waits for its commit without a thread of its own, and its answer goes out when
  // the row is on disk. When no other commit is in flight, the network thread commits the row
  // itself (its other connections wait for that one commit); otherwise the committer thread
  // commits it with every other row waiting.
  router.handleAsync("/api/goods/query",
                     corsMiddleware([goods = h.goods](const net::Request& req, const std::shared_ptr<net::Response>& res,
                                                      net::Done done) { goods->QueryGoods(req, res, std::move(done)); }));
  route("/api/token/add", h.token, &handler::TokenHandler::BatchAddTokens);
  quickRead("/api/token/list", h.token, &handler::TokenHandler::GetAllTokens);
  route("/api/token/delete", h.token, &handler::TokenHandler::DeleteToken);
  route("/api/token/update", h.token, &handler::TokenHandler::UpdateToken);
  quickRead("/api/token/enabled", h.token, &handler::TokenHandler::GetEnabledTokens);
  route("/api/lorvo/login", h.lorvo, &handler::LorvoHandler::LorvoLogin);
  quickRead("/api/config/price/get", h.config, &handler::ConfigHandler::GetConfigPrice);
  route("/api/config/price/set", h.config, &handler::ConfigHandler::SetConfigPrice);
}

}  // namespace pricing::app
