#include "app/routes.hpp"

#include "app/access.hpp"

namespace pricing::app {

namespace {

using net::RunsOn;

// A route operation of the usual form: it fills the answer from the request, on whatever thread
// the route runs on.
template <class Object, class Method>
net::Handler call(Object& obj, Method method) {
  return [&obj, method](net::Exchange& x) { (obj.*method)(x.req, x.res); };
}

// A read of a few rows takes microseconds unless another call holds the database: it is tried on
// the network thread in its form that never waits, and goes to a worker when that form declines.
template <class Object, class Method, class TryMethod>
net::Handler tryFirst(Object& obj, Method method, TryMethod tryMethod) {
  return [&obj, method, tryMethod](net::Exchange& x) {
    if (!x.onNetworkThread()) return (obj.*method)(x.req, x.res);
    if (!(obj.*tryMethod)(x.req, x.res)) x.toWorker();
  };
}

net::Route crossSite(RunsOn runsOn, net::Handler handler) {
  return {.runsOn = runsOn, .handler = std::move(handler), .access = static_cast<int>(Access::crossSite), .method = {}};
}

net::Route own(const char* method, net::Handler handler) {
  return {.runsOn = RunsOn::worker, .handler = std::move(handler), .access = static_cast<int>(Access::own),
          .method = method};
}

}  // namespace

std::vector<RouteLine> routeTable(const Handlers& h) {
  using handler::ConfigHandler, handler::TokenHandler, handler::LorvoHandler;
  // A registration waits for its commit without a thread of its own, and its answer goes out when
  // the row is on disk. When no other commit is in flight, the network thread commits the row
  // itself (its other connections wait for that one commit); otherwise the committer thread
  // commits it with every other row waiting.
  net::Handler registration = [&goods = h.goods](net::Exchange& x) { goods.QueryGoods(x.req, x.answer(), x.done()); };
  // With register_updates a registration reads the stock before it writes: a worker, which may wait
  // for the answer (it may come from the committer thread).
  const net::Route registrationRoute =
      h.registrationOnWorker ? crossSite(RunsOn::worker, call(h.goods, &handler::GoodsHandler::QueryGoodsWaiting))
                             : crossSite(RunsOn::async, std::move(registration));
  std::vector<RouteLine> table = {
      {"/api/goods/query", registrationRoute},
      {"/api/token/add", crossSite(RunsOn::worker, call(h.token, &TokenHandler::BatchAddTokens))},
      {"/api/token/list",
       crossSite(RunsOn::network, tryFirst(h.token, &TokenHandler::GetAllTokens, &TokenHandler::tryGetAllTokens))},
      {"/api/token/delete", crossSite(RunsOn::worker, call(h.token, &TokenHandler::DeleteToken))},
      {"/api/token/update", crossSite(RunsOn::worker, call(h.token, &TokenHandler::UpdateToken))},
      {"/api/token/enabled",
       crossSite(RunsOn::network,
                 tryFirst(h.token, &TokenHandler::GetEnabledTokens, &TokenHandler::tryGetEnabledTokens))},
      {"/api/lorvo/login", crossSite(RunsOn::worker, call(h.lorvo, &LorvoHandler::LorvoLogin))},
      // Reads and parses config.yaml besides the database: too long for a network thread.
      {"/api/config/price/get", crossSite(RunsOn::worker, call(h.config, &ConfigHandler::GetConfigPrice))},
      {"/api/config/price/set", crossSite(RunsOn::worker, call(h.config, &ConfigHandler::SetConfigPrice))},

      {"/api/log", own("GET", call(h.log, &handler::LogHandler::GetLog))},
      {"/api/goods/requeue", own("POST", call(h.goodsActions, &handler::GoodsActionHandler::Requeue))},
      {"/api/goods/update", own("POST", call(h.goodsActions, &handler::GoodsActionHandler::Update))},
      {"/api/goods/pause", own("POST", call(h.goodsActions, &handler::GoodsActionHandler::Pause))},
      {"/api/goods/resume", own("POST", call(h.goodsActions, &handler::GoodsActionHandler::Resume))},
      {"/api/goods/delete", own("POST", call(h.goodsActions, &handler::GoodsActionHandler::Delete))},
      // Reads up to 200 records, which may wait for the database.
      {"/api/goods/detail", own("GET", call(h.goodsRead, &handler::GoodsReadHandler::goodsDetail))},
      {"/api/goods/list", own("GET", call(h.goodsRead, &handler::GoodsReadHandler::goodsList))},
      {"/api/records", own("GET", call(h.goodsRead, &handler::GoodsReadHandler::newestRecords))},
      {"/api/goods/preview", own("POST", call(h.preview, &handler::PreviewHandler::Preview))},
      {"/api/goods/callback/resend", own("POST", call(h.callback, &handler::CallbackHandler::Resend))},
      {"/api/goods/callback/resend-failed",
       own("POST", call(h.callback, &handler::CallbackHandler::ResendFailed))},
      {"/api/stats", own("GET", call(h.stats, &handler::StatsHandler::stats))},
      {"/api/token/health", own("GET", call(h.stats, &handler::StatsHandler::tokenHealth))},
      {"/api/goods/export.csv", own("GET", call(h.goodsExport, &handler::GoodsExportHandler::goodsExport))},
      {"/api/goods/export.xlsx", own("GET", call(h.goodsExport, &handler::GoodsExportHandler::goodsExportXlsx))},
      // A file of up to the server's body cap (64 MiB), read whole and applied in one transaction.
      {"/api/goods/import", own("POST", call(h.goodsImport, &handler::GoodsImportHandler::Import))},
      {"/api/attention", own("GET", call(h.attention, &handler::AttentionHandler::attention))},
      // Reads every book it takes with its newest listings: up to a second or two for the whole stock.
      {"/api/goods/whatif", own("POST", call(h.whatIf, &handler::WhatIfHandler::WhatIf))},
  };
  if (h.review) {
    const handler::ReviewHandler& review = *h.review;
    table.push_back({"/api/goods/review", own("GET", call(review, &handler::ReviewHandler::List))});
    table.push_back({"/api/goods/review/approve", own("POST", call(review, &handler::ReviewHandler::Approve))});
    table.push_back({"/api/goods/review/reject", own("POST", call(review, &handler::ReviewHandler::Reject))});
  }
  if (h.alerts) table.push_back({"/api/alerts/test", own("POST", call(*h.alerts, &handler::AlertsHandler::test))});
  return table;
}

void registerRoutes(net::Router& router, const Handlers& h, const config::AccessSettings& access) {
  router.filter(AccessPolicy(access).filter());
  for (RouteLine& line : routeTable(h)) router.handle(std::move(line.path), std::move(line.route));
}

}  // namespace pricing::app
