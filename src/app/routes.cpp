#include "app/routes.hpp"

#include "app/access.hpp"
#include "common/text.hpp"
#include "handler/reply.hpp"

namespace pricing::app {

namespace {

void setCorsHeaders(const net::Request& req, net::Response& res, const CorsPolicy& policy) {
  if (!policy.allowedOrigins) {
    res.headers.set("Access-Control-Allow-Origin", "*");
  } else if (auto origin = req.headers.get("Origin")) {
    for (const std::string& allowed : *policy.allowedOrigins) {
      if (equalsIgnoreAsciiCase(*origin, allowed)) {
        res.headers.set("Access-Control-Allow-Origin", *origin);
        break;
      }
    }
  }
  res.headers.set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
  res.headers.set("Access-Control-Allow-Headers", policy.apiKeyHeader
                                                      ? "Content-Type, Authorization, X-Requested-With, X-Api-Key"
                                                      : "Content-Type, Authorization, X-Requested-With");
  // The answer depends on the Origin, with or without one that matched: a cache must not hand the
  // answer given to one site (or to none) to another.
  if (policy.allowedOrigins) res.headers.set("Vary", "Origin");
}

}  // namespace

net::Handler corsMiddleware(net::Handler next, CorsPolicy policy) {
  return [next = std::move(next), policy = std::move(policy)](const net::Request& req, net::Response& res) {
    setCorsHeaders(req, res, policy);
    if (req.method == "OPTIONS") {
      res.status = 200;
      return;
    }
    next(req, res);
  };
}

net::QuickHandler corsMiddleware(net::QuickHandler next, CorsPolicy policy) {
  return [next = std::move(next), policy = std::move(policy)](const net::Request& req, net::Response& res) {
    // Built aside: a handler that declines leaves res untouched for the plain one on the worker.
    net::Response attempt;
    setCorsHeaders(req, attempt, policy);
    if (req.method == "OPTIONS") {
      attempt.status = 200;
    } else if (!next(req, attempt)) {
      return false;
    }
    res = std::move(attempt);
    return true;
  };
}

net::AsyncHandler corsMiddleware(net::AsyncHandler next, CorsPolicy policy) {
  return [next = std::move(next), policy = std::move(policy)](
             net::Request& req, const std::shared_ptr<net::Response>& res, net::Done done) {
    setCorsHeaders(req, *res, policy);
    if (req.method == "OPTIONS") {
      res->status = 200;
      return done();
    }
    next(req, res, std::move(done));
  };
}

void registerRoutes(net::Router& router, const Handlers& h, const config::AccessSettings& access) {
  if (access.loopbackOnly) router.filter(localHostFilter(access.bindAddress));
  const CorsPolicy cors{access.allowedOrigins, !access.apiKey.empty()};
  // Every route is wrapped here. The key check sits inside the CORS wrapper: a preflight (which a
  // browser sends without the key) gets its answer, and a refusal carries the CORS headers that
  // let the shop's page read it.
  auto guard = [&](auto handler) {
    if (access.apiKey.empty()) return corsMiddleware(std::move(handler), cors);
    return corsMiddleware(requireApiKey(access.apiKey, std::move(handler)), cors);
  };
  auto route = [&](const char* path, auto& obj, auto method) {
    router.handle(path, guard([&obj, method](const net::Request& req, net::Response& res) { (obj.*method)(req, res); }));
  };
  // Reads of a few rows (and of the small settings file) take microseconds unless another call
  // holds the database or the settings: they are tried on the network thread in their form that
  // never waits, which skips two thread hops, and go to a worker when that form declines.
  auto quickRead = [&](const char* path, auto& obj, auto method, auto tryMethod) {
    net::QuickHandler quick = [&obj, tryMethod](const net::Request& req, net::Response& res) {
      return (obj.*tryMethod)(req, res);
    };
    if (!access.apiKey.empty()) quick = requireApiKey(access.apiKey, std::move(quick));
    router.handle(path, guard([&obj, method](const net::Request& req, net::Response& res) { (obj.*method)(req, res); }),
                  corsMiddleware(std::move(quick), cors));
  };
  // A registration waits for its commit without a thread of its own, and its answer goes out when
  // the row is on disk. When no other commit is in flight, the network thread commits the row
  // itself (its other connections wait for that one commit); otherwise the committer thread
  // commits it with every other row waiting.
  router.handleAsync("/api/goods/query",
                     guard([&goods = h.goods](net::Request& req, const std::shared_ptr<net::Response>& res,
                                              net::Done done) { goods.QueryGoods(req, res, std::move(done)); }));
  route("/api/token/add", h.token, &handler::TokenHandler::BatchAddTokens);
  quickRead("/api/token/list", h.token, &handler::TokenHandler::GetAllTokens, &handler::TokenHandler::tryGetAllTokens);
  route("/api/token/delete", h.token, &handler::TokenHandler::DeleteToken);
  route("/api/token/update", h.token, &handler::TokenHandler::UpdateToken);
  quickRead("/api/token/enabled", h.token, &handler::TokenHandler::GetEnabledTokens,
            &handler::TokenHandler::tryGetEnabledTokens);
  route("/api/lorvo/login", h.lorvo, &handler::LorvoHandler::LorvoLogin);
  quickRead("/api/config/price/get", h.config, &handler::ConfigHandler::GetConfigPrice,
            &handler::ConfigHandler::tryGetConfigPrice);
  route("/api/config/price/set", h.config, &handler::ConfigHandler::SetConfigPrice);

  // The service's own routes: no CORS wrapper, the key when one is set, one method each.
  auto own = [&](const char* path, const char* allowed, auto& obj, auto method) {
    net::Handler handler = [&obj, method, allowed](const net::Request& req, net::Response& res) {
      if (req.method != allowed)
        return handler::JsonReply(405).message(std::string("method: use ") + allowed).writeTo(res);
      (obj.*method)(req, res);
    };
    if (!access.apiKey.empty()) handler = requireApiKey(access.apiKey, std::move(handler));
    router.handle(path, std::move(handler));
  };
  own("/api/log", "GET", h.log, &handler::LogHandler::GetLog);
  own("/api/goods/requeue", "POST", h.goodsActions, &handler::GoodsActionHandler::Requeue);
  // Reads up to 200 records, which may wait for the database: on a worker like every own route.
  own("/api/goods/detail", "GET", h.goodsRead, &handler::GoodsReadHandler::goodsDetail);
  own("/api/goods/list", "GET", h.goodsRead, &handler::GoodsReadHandler::goodsList);
  own("/api/records", "GET", h.goodsRead, &handler::GoodsReadHandler::newestRecords);
  own("/api/goods/preview", "POST", h.preview, &handler::PreviewHandler::Preview);
  own("/api/goods/callback/resend", "POST", h.callback, &handler::CallbackHandler::Resend);
  own("/api/stats", "GET", h.stats, &handler::StatsHandler::stats);
  own("/api/token/health", "GET", h.stats, &handler::StatsHandler::tokenHealth);
  own("/api/goods/export.csv", "GET", h.goodsExport, &handler::GoodsExportHandler::goodsExport);
  own("/api/attention", "GET", h.attention, &handler::AttentionHandler::attention);
  if (h.review) {
    own("/api/goods/review", "GET", *h.review, &handler::ReviewHandler::List);
    own("/api/goods/review/approve", "POST", *h.review, &handler::ReviewHandler::Approve);
    own("/api/goods/review/reject", "POST", *h.review, &handler::ReviewHandler::Reject);
  }
  if (h.alerts) own("/api/alerts/test", "POST", *h.alerts, &handler::AlertsHandler::test);
}

}  // namespace pricing::app
