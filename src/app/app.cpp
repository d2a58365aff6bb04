#include "app/app.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/console.hpp"
#include "app/log_sink.hpp"
#include "database/schema.hpp"
#include "handler/reply.hpp"
#include "net/logger.hpp"
#include "net/outbound.hpp"

namespace pricing::app {

namespace {

void printStdout(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// How long the requests in progress get to be answered once the service is asked to stop.
constexpr auto kStopGrace = std::chrono::seconds(2);

}  // namespace

void fatalExit(const std::string& message) {
  net::logLine(message);
  showFatalMessage(message);
  std::fflush(nullptr);
  std::_Exit(1);
}

std::unique_ptr<App> App::open(const Paths& paths, const net::LogRing& logRing) {
  auto loaded = config::LoadAll(paths.config);
  if (!loaded) fatalExit("加载配置文件失败: " + loaded.error().message());
  const config::Config& cfg = *loaded->config;
  // The record in force for the start-up; a price-settings read replaces it later.
  config::SetGlobal(loaded->config);
  net::logLine("配置加载成功: port=" + cfg.Port + ", timer=" + std::to_string(cfg.TimerInterval) +
               "s, rate_limit=" + std::to_string(cfg.APIRateLimit) + "s");
  printStdout("config: " + handler::configJson(*config::GetGlobal()).value_or("") + "\n");

  auto db = database::InitDB(paths.database);
  if (!db) fatalExit("初始化数据库失败: " + db.error().message());
  // What the opt-in settings need, and nothing when they are off.
  if (loaded->callbackRetry > 0) {
    if (auto st = (*db)->execScript(database::kOutboxSchemaScript); !st)
      fatalExit("初始化数据库失败: 创建表失败: " + st.error().message());
  }
  if (loaded->repriceAfterHours > 0) {
    if (auto st = (*db)->execScript(database::kRepriceSchemaScript); !st)
      fatalExit("初始化数据库失败: 创建表失败: " + st.error().message());
  }
  if (loaded->repriceAdaptive) {
    if (auto st = (*db)->execScript(database::adaptiveRepriceSchema(loaded->repriceAfterHours)); !st)
      fatalExit("初始化数据库失败: 创建表失败: " + st.error().message());
  }
  if (loaded->guards.any()) {
    if (auto st = (*db)->execScript(database::kReviewSchemaScript); !st)
      fatalExit("初始化数据库失败: 创建表失败: " + st.error().message());
  }
  net::logLine("数据库初始化成功");
  return std::make_unique<App>(paths, std::move(*loaded), std::move(*db), logRing);
}

App::App(const Paths& paths, config::Loaded settings, std::unique_ptr<database::Database> db,
         const net::LogRing& logRing)
    : settings_(std::move(settings)),
      db_(std::move(db)),
      tokens_(*db_),
      goods_(*db_),
      stockActions_(*db_),
      priceSettings_(*db_),
      attempts_(*db_),
      outbox_(*db_),
      stats_(*db_),
      review_(*db_),
      repriceDue_(*db_),
      attentionFacts_(*db_),
      marketplace_(settings_.marketplace),
      delivery_(settings_.callbackRetry > 0
                    ? std::make_unique<service::CallbackOutbox>(outbox_, &attempts_, marketplace_,
                                                                settings_.config->CallbackURL, settings_.callbackRetry)
                    : nullptr),
      service_(service::NewGoodsService(
          settings_.config->APIRateLimit, settings_.config->CallbackURL, tokens_, goods_, priceSettings_, marketplace_,
          marketplace_,
          {}, {.repository = &attempts_, .days = settings_.historyDays},
          {.repriceAfterHours = settings_.repriceAfterHours,
           .repriceDue = settings_.repriceAdaptive ? &repriceDue_ : nullptr,
           .outbox = delivery_.get(),
           .guards = settings_.guards,
           .review = settings_.guards.any() ? &review_ : nullptr,
           .registerUpdates = settings_.registerUpdates ? &stockActions_ : nullptr,
           .budget = {.tokenRest = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double, std::ratio<60>>(settings_.tokenRestMinutes)),
                      .concurrency = settings_.searchConcurrency}})),
      goodsHandler_(handler::NewGoodsHandler(service_)),
      tokenHandler_(handler::NewTokenHandler(tokens_)),
      lorvoHandler_(marketplace_),
      configHandler_(handler::NewConfigHandler(paths.config, priceSettings_)),
      logHandler_(logRing),
      goodsActionHandler_(goods_, stockActions_),
      goodsReadHandler_(goods_, attempts_, settings_.repriceAdaptive ? &repriceDue_ : nullptr),
      previewHandler_(service_),
      callbackHandler_(service_, &attentionFacts_),
      statsHandler_(goods_, stats_, tokens_,
                    {.nextTick = [this] { return service_.nextTickAt(); },
                     .repriceRules = [this] { return service_.repriceRules(); },
                     .timerSeconds = settings_.config->TimerInterval,
                     .rateLimitSeconds = settings_.config->APIRateLimit,
                     .searchConcurrency = std::max<int64_t>(settings_.searchConcurrency, 1),
                     .tokenRest = settings_.tokenRestMinutes > 0
                                      ? std::function<std::optional<handler::TokenRestShown>(int64_t)>(
                                            [this](int64_t id) -> std::optional<handler::TokenRestShown> {
                                              auto r = service_.tokenRest(id);
                                              if (!r) return std::nullopt;
                                              return handler::TokenRestShown{.until = r->until, .reason = r->reason};
                                            })
                                      : nullptr,
                     .allTokensResting = settings_.tokenRestMinutes > 0
                                             ? std::function<std::optional<std::chrono::system_clock::time_point>()>(
                                                   [this] { return service_.allTokensRestingUntil(); })
                                             : nullptr,
                     .heldCount = settings_.guards.any()
                                      ? std::function<Result<int64_t>()>([this] { return review_.count(); })
                                      : nullptr,
                     .pausedCount = [this] {
                       return goods_.countStock({.status = repository::StockFilter::Status::paused, .q = {}});
                     }}),
      goodsExportHandler_(goods_),
      goodsImportHandler_(stockActions_),
      attentionHandler_(attentionFacts_,
                        {.databaseFolder = std::filesystem::path(paths.database).parent_path(),
                         .heldCount = settings_.guards.any()
                                          ? std::function<Result<int64_t>()>([this] { return review_.count(); })
                                          : nullptr,
                         .failingWebhooks = settings_.alerts.webhooks.empty()
                                                ? nullptr
                                                : std::function<std::vector<service::FailingWebhook>()>(
                                                      [this] { return alerts_->failing(); })}),
      // The same guard rails as the cycle's: a what-if holds what a cycle would hold.
      whatIfHandler_(goods_, settings_.guards),
      alerts_(settings_.alerts.webhooks.empty() ? nullptr : makeAlertSender()),
      server_(router_) {
  if (alerts_) alertsHandler_.emplace(*alerts_);
  if (settings_.repriceAfterHours > 0) {
    goods_.dueFrom([this]() -> std::optional<std::string> {
      auto rules = service_.repriceRules();
      return rules ? std::optional<std::string>(rules->before) : std::nullopt;
    });
  }
  // A held price waits for the seller: the cycle passes its book by until it is answered.
  if (settings_.guards.any()) {
    goods_.holdBooksIn("price_review");
    reviewHandler_.emplace(review_, *service_.review());
  }
  registerRoutes(router_,
                 Handlers{goodsHandler_, tokenHandler_, lorvoHandler_, configHandler_, logHandler_,
                          goodsActionHandler_, goodsReadHandler_, previewHandler_, callbackHandler_, statsHandler_,
                          goodsExportHandler_, goodsImportHandler_, attentionHandler_, whatIfHandler_,
                          reviewHandler_ ? &*reviewHandler_ : nullptr, settings_.registerUpdates,
                          alertsHandler_ ? &*alertsHandler_ : nullptr},
                 settings_.access);
  registerConsole(router_, consoleFiles());
}

std::unique_ptr<service::AlertSender> App::makeAlertSender() {
  return std::make_unique<service::AlertSender>(
      settings_.alerts,
      [this]() -> Result<std::vector<service::AttentionItem>> {
        auto facts = attentionHandler_.readFacts();
        if (!facts) return std::unexpected(facts.error());
        return service::attentionItems(*facts);
      },
      // The robots are public HTTPS hosts: the system's certificates, none of the marketplace's.
      [prepared = net::prepareOutbound({})](const net::OutboundRequest& r) { return net::sendOutbound(r, prepared); },
      service::AlertSender::Options{});
}

int App::run() {
  const config::Config& cfg = *settings_.config;
  // A periodic timer needs a positive period; refuse the setting rather than spin or never price.
  if (cfg.TimerInterval <= 0)
    fatalExit("定时器启动失败: timer_interval 必须大于0秒, 当前为 " + std::to_string(cfg.TimerInterval));
  if (delivery_) delivery_->start();
  if (alerts_) {
    alerts_->start();
    net::logLine("告警已启用：" + std::to_string(settings_.alerts.webhooks.size()) + " 个机器人");
  }
  // Between cycles the search's title index takes the books registered since, a bounded batch a
  // tick, so that a registration never does this work. A search reads the titles beyond the index
  // itself, so a failure here (a busy or failing database, which the cycle logs) only leaves the
  // books for the next tick.
  service_.afterEachTick([this] {
    (void)goods_.indexNewTitles(repository::kTitleIndexBatch);
    // What the cycle just met (a refused token, a failing shop) reaches the phone without waiting
    // for the sender's own period.
    if (alerts_) alerts_->poke();
  });
  service_.StartTimerScheduler(cfg.TimerInterval);
  net::logLine("定时器已启动，" + std::to_string(cfg.TimerInterval) + "秒后开始首次同步");

  serverThread_ = std::jthread([this] {
    const std::string& port = settings_.config->Port;
    net::logLine("服务器正在启动 " + port);
    auto st = server_.listen(port, settings_.access.bindAddress);
    // An empty or zero port lets the system choose one; the line above does not say which.
    if (st && port.find_first_not_of('0') == std::string::npos)
      net::logLine("服务器监听端口 " + std::to_string(server_.port()));
    if (st) st = server_.run();
    if (!st) fatalExit("启动服务器失败: " + st.error().message());
  });

  runGUI();
  shutdown();
  std::fflush(nullptr);
  return 0;
}

void App::shutdown() {
  // The cycle's next step would not start anyway, and a login on a worker would only wait for its
  // time limit: both end during the grace time.
  service_.RequestStop();
  // Before the cancel: a callback it cuts short stays queued as it was, not counted as a try.
  if (delivery_) delivery_->requestStop();
  marketplace_.cancelAll();
  // Its post in flight is cancelled by the stop; it reads the database, so it goes before it closes.
  if (alerts_) alerts_->stop();
  server_.shutdown(kStopGrace);
  serverThread_.join();
  service_.StopTimerScheduler();
  // After the timer: a cycle's last price is queued before the delivery thread goes.
  if (delivery_) delivery_->stop();
  // Queued registrations are committed and answered before the connection closes.
  (void)db_->close();
}

}  // namespace pricing::app
