#pragma once

#include <memory>
#include <optional>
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
#include "handler/log_handler.hpp"
#include "handler/goods_read_handler.hpp"
#include "handler/lorvo_handler.hpp"
#include "handler/preview_handler.hpp"
#include "handler/review_handler.hpp"
#include "handler/stats_handler.hpp"
#include "handler/token_handler.hpp"
#include "net/http_server.hpp"

namespace pricing::app {

// Which pages of other sites may read the answers, and which request headers they may send. The
// default is what the shop's own pages rely on: every origin ("*").
struct CorsPolicy {
  // nullopt: "*" to everyone. Otherwise a request's Origin is echoed back only when it is one of
  // these (ASCII case aside), no Access-Control-Allow-Origin goes out for any other, and every
  // answer says "Vary: Origin".
  std::optional<std::vector<std::string>> allowedOrigins;
  bool apiKeyHeader = false;  // X-Api-Key is listed among the allowed request headers
};

// Sets the three CORS headers on every answer of the route and answers an "OPTIONS" request
// (exactly that, upper case) itself with 200 and an empty body.
net::Handler corsMiddleware(net::Handler next, CorsPolicy policy = {});
net::QuickHandler corsMiddleware(net::QuickHandler next, CorsPolicy policy = {});
net::AsyncHandler corsMiddleware(net::AsyncHandler next, CorsPolicy policy = {});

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
  handler::AttentionHandler& attention;
  // The review of held prices: its routes exist only when a guard rail is set (nullptr without).
  const handler::ReviewHandler* review = nullptr;
  // The test message to the alert robots: only with alert_webhook set (nullptr without).
  const handler::AlertsHandler* alerts = nullptr;
};

// The nine routes, each behind corsMiddleware, and the checks the access settings ask for: the
// Host filter when bound to a loopback address (every request, unknown paths too), the API key on
// every route (not on the OPTIONS answer, which the CORS wrapper gives first). Default settings
// add nothing to them. The service's own routes beside them (the log, the goods detail, requeue)
// send no CORS headers, so another site's page cannot read them, answer only their method, and ask
// for the key when one is set.
void registerRoutes(net::Router& router, const Handlers& h, const config::AccessSettings& access = {});

}  // namespace pricing::app
