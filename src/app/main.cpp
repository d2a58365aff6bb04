// goods-pricing: start-up, the route table and the fatal-exit path.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/log_sink.hpp"
#include "app/process.hpp"
#include "app/routes.hpp"
#include "config/config.hpp"
#include "database/db.hpp"
#include "handler/reply.hpp"
#include "net/logger.hpp"
#include "net/outbound.hpp"
#include "repository/token_repository.hpp"
#include "service/goods_service.hpp"
#include "service/marketplace_client.hpp"

namespace pricing::app {

namespace {

constexpr const char* kConfigPath = "./config/config.yaml";
constexpr const char* kDatabasePath = "./data/goods_pricing.db";

// The one way out on a failure the program cannot run on with: the log line, the message to the
// user, exit code 1 at once. Nothing deferred runs: the database is not closed.
[[noreturn]] void fatalExit(const std::string& message) {
  net::logLine(message);
  showFatalMessage(message);
  std::fflush(nullptr);
  std::_Exit(1);
}

void printStdout(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int run() {
  prepareProcess();

  net::logger().setOutput([](std::string_view entry) { guiLogWriter().Write(entry); });

  auto loaded = config::LoadWithMarketplace(kConfigPath);
  if (!loaded) fatalExit("加载配置文件失败: " + loaded.error().message());
  std::shared_ptr<const config::Config> cfg = loaded->config;
  config::SetGlobal(cfg);
  net::logLine("配置加载成功: port=" + cfg->Port + ", timer=" + std::to_string(cfg->TimerInterval) +
               "s, rate_limit=" + std::to_string(cfg->APIRateLimit) + "s");
  printStdout("config: " + handler::configJson(*config::GetGlobal()).value_or("") + "\n");

  if (auto st = database::InitDB(kDatabasePath); !st) fatalExit("初始化数据库失败: " + st.error().message());
  net::logLine("数据库初始化成功");

  const config::MarketplaceEndpoints& market = loaded->marketplace;
  net::setOutboundSettings({.caFile = market.caFile});
  auto tokenRepo = std::make_shared<repository::TokenRepository>();
  static service::MarketplaceClient marketplace(market);  // lives until the process ends, like the engine that uses it
  auto goodsService = service::NewGoodsService(cfg->APIRateLimit, cfg->CallbackURL, tokenRepo, marketplace);
  Handlers handlers{handler::NewGoodsHandler(goodsService), handler::NewTokenHandler(tokenRepo),
                    std::make_shared<handler::LorvoHandler>(marketplace), handler::NewConfigHandler(kConfigPath)};
  static net::Router router;  // lives until the process ends, like the server that serves it
  registerRoutes(router, handlers, loaded->access);
  static const std::string bindAddress = loaded->access.bindAddress;  // for the server task, like the router

  // A periodic timer needs a positive period; refuse the setting rather than spin or never price.
  if (cfg->TimerInterval <= 0)
    fatalExit("定时器启动失败: timer_interval 必须大于0秒, 当前为 " + std::to_string(cfg->TimerInterval));
  goodsService->StartTimerScheduler(cfg->TimerInterval);
  net::logLine("定时器已启动，" + std::to_string(cfg->TimerInterval) + "秒后开始首次同步");

  std::thread([cfg] {
    net::logLine("服务器正在启动 " + cfg->Port);
    static net::HttpServer server(router);
    auto st = server.listen(cfg->Port, bindAddress);
    // An empty or zero port lets the system choose one; the line above does not say which.
    if (st && cfg->Port.find_first_not_of('0') == std::string::npos)
      net::logLine("服务器监听端口 " + std::to_string(server.port()));
    if (st) st = server.run();
    if (!st) fatalExit("启动服务器失败: " + st.error().message());
  }).detach();

  runGUI();
  (void)database::CloseDB();
  // Background tasks are cut off where they are; nothing else is saved at exit.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace pricing::app

int main() { return pricing::app::run(); }
