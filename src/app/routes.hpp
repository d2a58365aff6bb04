#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "handler/alerts_handler.hpp"
#include "handler/attention_handler.hpp"
#include "handler/callback_handler.hpp"
#include "handler/config_handler.hpp"
#include "handler/goods_action_handler.hpp"
#include "handler/goods_export_handler.hpp"
#include "handler/goods_handler.hpp"
#include "handler/goods_import_handler.hpp"
#include "handler/log_handler.hpp"
#include "handler/goods_read_handler.hpp"
#include "handler/lorvo_handler.hpp"
#include "handler/preview_handler.hpp"
#include "handler/review_handler.hpp"
#include "handler/stats_handler.hpp"
#include "handler/token_handler.hpp"
#include "handler/whatif_handler.hpp"
#include "net/http_server.hpp"

namespace pricing::app {

// The route operations; they outlive the router that calls them.
struct Handlers {
  handler::GoodsHandler& goods;
  handler::TokenHandler& token;
  handler::LorvoHandler& lorvo;
  handler::ConfigHandler& config;
  handler::LogHandler& log;
  handler::GoodsActionHandler& goodsActions;
  handler::GoodsReadHandler& goodsRead;
  handler::PreviewHandler& preview;
  handler::CallbackHandler& callback;
  handler::StatsHandler& stats;
  handler::GoodsExportHandler& goodsExport;
  handler::GoodsImportHandler& goodsImport;
  handler::AttentionHandler& attention;
  handler::WhatIfHandler& whatIf;
  // The review of held prices: its routes exist only when a guard rail is set (nullptr without).
  const handler::ReviewHandler* review = nullptr;
  // register_updates: a registration may read the stock before it writes, so it runs on a worker,
  // which may wait, instead of the network thread.
  bool registrationOnWorker = false;
  // The test message to the alert robots: only with alert_webhook set (nullptr without).
  const handler::AlertsHandler* alerts = nullptr;
};

// The route table (method: the one the route takes, any: every method reaches the handler; where
// the handler runs, see net::RunsOn):
//
//   the nine the shop calls, Access::crossSite (CORS, the preflight, the key):
//   /api/goods/query        any   async    a registration, answered once its row is committed
//   /api/token/add          any   worker
//   /api/token/list         any   network  a worker's when the database is busy
//   /api/token/delete       any   worker
//   /api/token/update       any   worker
//   /api/token/enabled      any   network  a worker's when the database is busy
//   /api/lorvo/login        any   worker
//   /api/config/price/get   any   worker   it reads and parses config.yaml
//   /api/config/price/set   any   worker
//
//   the service's own, Access::own (the key, one method, no CORS), each on a worker:
//   /api/log GET, /api/goods/requeue POST, /api/goods/update POST, /api/goods/pause POST,
//   /api/goods/resume POST, /api/goods/delete POST, /api/goods/detail GET, /api/goods/list GET,
//   /api/records GET, /api/goods/preview POST, /api/goods/callback/resend POST, /api/goods/callback/resend-failed POST, /api/stats GET,
//   /api/token/health GET, /api/goods/export.csv GET, /api/goods/import POST, /api/attention GET,
//   /api/goods/whatif POST;
//   with a guard rail set (Handlers::review): /api/goods/review GET,
//   /api/goods/review/approve POST, /api/goods/review/reject POST.
//
// The console's files (Access::open) are added by registerConsole.
struct RouteLine {
  std::string path;
  net::Route route;
};
std::vector<RouteLine> routeTable(const Handlers& h);

// Adds the table's routes and the access policy of the settings (AccessPolicy) as the router's
// filter. Default settings add nothing to the answers but the CORS headers of the nine routes.
void registerRoutes(net::Router& router, const Handlers& h, const config::AccessSettings& access = {});

}  // namespace pricing::app
