#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/routes.hpp"
#include "config/config.hpp"
#include "database/db.hpp"
#include "handler/attention_handler.hpp"
#include "handler/callback_handler.hpp"
#include "handler/config_handler.hpp"
#include "handler/goods_handler.hpp"
#include "handler/log_handler.hpp"
#include "handler/goods_read_handler.hpp"
#include "handler/lorvo_handler.hpp"
#include "handler/preview_handler.hpp"
#include "handler/review_handler.hpp"
#include "handler/stats_handler.hpp"
#include "handler/token_handler.hpp"
#include "handler/whatif_handler.hpp"
#include "net/http_server.hpp"
#include "repository/attempt_repository.hpp"
#include "repository/attention_repository.hpp"
#include "repository/config_repository.hpp"
#include "repository/goods_repository.hpp"
#include "repository/outbox_repository.hpp"
#include "repository/reprice_due_repository.hpp"
#include "repository/review_repository.hpp"
#include "repository/stats_repository.hpp"
#include "repository/stock_actions.hpp"
#include "repository/token_repository.hpp"
#include "service/alert_sender.hpp"
#include "service/callback_outbox.hpp"
#include "service/goods_service.hpp"
#include "service/marketplace_client.hpp"

namespace pricing::app {

// Where the service keeps its files, relative to the working directory.
struct Paths {
  std::string config = "./config/config.yaml";
  std::string database = "./data/goods_pricing.db";
};

// The whole service. It builds and owns every part in the order they depend on each other (the
// settings, the database, the repositories, the marketplace client, the pricing engine, the route
// operations, the router, the HTTP server) and hands each part the ones below it by reference.
// Stopping goes the other way: see run().
class App {
 public:
  // Loads the settings and opens the database, logging each step as the start-up does. Any failure
  // ends the process through fatalExit.
  // logRing: the newest log entries, which the log route serves; it outlives the App.
  static std::unique_ptr<App> open(const Paths& paths, const net::LogRing& logRing);

  App(const Paths& paths, config::Loaded settings, std::unique_ptr<database::Database> db,
      const net::LogRing& logRing);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Starts the timer and the server, shows the log until it is closed (the window, or SIGINT or
  // SIGTERM), then stops in order: the pricing cycle stops after its current step and every
  // marketplace request in flight is cut short; no new connection is taken and the requests in
  // progress get 2 s to be answered; the timer and the server threads are joined; the database is
  // closed. Returns the exit code, 0.
  int run();

 private:
  void shutdown();
  std::unique_ptr<service::AlertSender> makeAlertSender();

  config::Loaded settings_;
  std::unique_ptr<database::Database> db_;
  repository::TokenRepository tokens_;
  repository::GoodsRepository goods_;
  repository::StockActions stockActions_;
  repository::ConfigRepository priceSettings_;
  repository::AttemptRepository attempts_;
  repository::OutboxRepository outbox_;
  repository::StatsRepository stats_;
  repository::ReviewRepository review_;  // its table exists only with a guard rail set
  repository::RepriceDueRepository repriceDue_;  // its table exists only with reprice_adaptive
  repository::AttentionRepository attentionFacts_;
  service::MarketplaceClient marketplace_;
  std::unique_ptr<service::CallbackOutbox> delivery_;  // only with callback_retry set
  service::GoodsService service_;
  handler::GoodsHandler goodsHandler_;
  handler::TokenHandler tokenHandler_;
  handler::LorvoHandler lorvoHandler_;
  handler::ConfigHandler configHandler_;
  handler::LogHandler logHandler_;
  handler::GoodsActionHandler goodsActionHandler_;
  handler::GoodsReadHandler goodsReadHandler_;
  handler::PreviewHandler previewHandler_;
  handler::CallbackHandler callbackHandler_;
  handler::StatsHandler statsHandler_;
  handler::GoodsExportHandler goodsExportHandler_;
  handler::GoodsImportHandler goodsImportHandler_;
  std::optional<handler::ReviewHandler> reviewHandler_;  // only with a guard rail set
  handler::AttentionHandler attentionHandler_;
  handler::WhatIfHandler whatIfHandler_;
  std::unique_ptr<service::AlertSender> alerts_;  // only with alert_webhook set
  std::optional<handler::AlertsHandler> alertsHandler_;
  net::Router router_;
  net::HttpServer server_;
  std::jthread serverThread_;  // declared last: joined before anything it uses goes away
};

// The one way out on a failure the program cannot run on with: the log line, the message to the
// user, exit code 1 at once. Nothing deferred runs: the database is not closed.
[[noreturn]] void fatalExit(const std::string& message);

}  // namespace pricing::app
