#include "service/goods_service.hpp"

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>

#include "common/text.hpp"
#include "net/logger.hpp"

namespace pricing::service {

namespace {

// A number text as the price texts are read back ("12.50", "inf"); anything else is 0.
double readAmount(const std::string& text) {
  if (text.empty()) return 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  return (end && *end == '\0') ? v : 0;
}

}  // namespace

GoodsService::GoodsService(int64_t apiRateLimitSeconds, std::string callbackURL,
                           const repository::TokenRepository& tokenRepo, const repository::GoodsRepository& goodsRepo,
                           const repository::ConfigRepository& configRepo, Marketplace& marketplace, Clock clock)
    : apiRateLimitSeconds_(apiRateLimitSeconds),
      callbackURL_(std::move(callbackURL)),
      tokenRepository_(tokenRepo),
      goodsRepository_(goodsRepo),
      configRepository_(configRepo),
      marketplace_(marketplace),
      clock_(std::move(clock)) {}

GoodsService::~GoodsService() { StopTimerScheduler(); }

GoodsService NewGoodsService(int64_t apiRateLimitSeconds, std::string callbackURL,
                             const repository::TokenRepository& tokenRepo, const repository::GoodsRepository& goodsRepo,
                             const repository::ConfigRepository& configRepo, Marketplace& marketplace, Clock clock) {
  return GoodsService(apiRateLimitSeconds, std::move(callbackURL), tokenRepo, goodsRepo, configRepo, marketplace,
                      std::move(clock));
}

void sleepUnlessStopped(std::chrono::steady_clock::duration d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
}

void GoodsService::QueryGoods(const model::QueryRequest& req, std::function<void(model::QueryResponse)> done) {
  if (req.ISBN == "0") return done({200, "success", 0});
  goodsRepository_.Insert(req.ISBN, req.BookName, req.Author, req.Publishing, req.OutID, req.Quality, req.UserID,
                          req.QueryIndex, req.PlaceholderDownPrice, req.MinShippingFee, req.MinPrice,
                          [done = std::move(done)](Result<int64_t> id) {
                            if (!id) {
                              // The answer goes to the calling program; the log is what the seller sees.
                              std::string message = "保存记录失败: " + id.error().message();
                              net::logLine(message);
                              return done({500, std::move(message), 0});
                            }
                            done({200, "success", *id});
                          });
}

Result<model::BookInfo> GoodsService::outGetAllGoods(const std::string& isbn, const std::string& bookName,
                                                     const std::string& author, const std::string& publishing,
                                                     const std::string& quality, int64_t queryIndex) {
  auto tokens = tokenRepository_.GetEnabledTokens();
  if (!tokens || !*tokens || (*tokens)->empty()) return pricing::fail("没有可用的token");
  const auto& list = **tokens;
  int64_t i = 0;
  {
    MutexLock lock(tokenMu);
    i = currentTokenIndex % static_cast<int64_t>(list.size());
    currentTokenIndex = i + 1;
  }
  const std::string& token = list[static_cast<size_t>(i)].Token;
  return marketplace_.search(token, {.isbn = isbn,
                                     .bookName = bookName,
                                     .author = author,
                                     .publishing = publishing,
                                     .quality = quality,
                                     .queryIndex = queryIndex})
      .listing;
}

void GoodsService::rateLimitWait() {
  if (apiRateLimitSeconds_ <= 0) return;
  MutexLock lock(rateLimitMu);
  auto spacing = std::chrono::seconds(apiRateLimitSeconds_);
  if (lastAPICall) {
    auto elapsed = clock_.now() - *lastAPICall;
    if (elapsed < spacing) clock_.sleepFor(spacing - elapsed, stop_.get_token());
  }
  lastAPICall = clock_.now();
}

double computeFinalPrice(double price, double shippingFee, double placeholderDownPrice, double minShippingFee,
                         double minPrice) {
  double totalPrice = ((price + shippingFee) - placeholderDownPrice) - minShippingFee;
  double finalPrice = minPrice > totalPrice ? minPrice : totalPrice;
  return readAmount(formatFixed2(finalPrice));
}

int64_t toHundredths(double amount) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  double p = amount * 100;
  // A plain conversion of NaN or of a value outside the range is undefined; the hardware gives
  // the minimum for NaN, and the limits are the closest answer for the rest.
  if (std::isnan(p)) return std::numeric_limits<int64_t>::min();
  if (p >= kLimit) return std::numeric_limits<int64_t>::max();
  if (p < -kLimit) return std::numeric_limits<int64_t>::min();
  // Rounded, not truncated: 16.15 × 100 lies just below 1615, and a cent dropped there would have
  // the shop sell a book below its floor.
  return std::llround(p);
}

bool isUsablePrice(double amount) {
  int64_t hundredths = toHundredths(amount);
  return std::isfinite(amount) && hundredths > 0 && hundredths < std::numeric_limits<int64_t>::max();
}

void GoodsService::syncGoodsPricing() {
  auto settings = configRepository_.GetLorvoConfig();
  if (!settings) {
    net::logLine("获取config数据库数据失败: " + settings.error().message());
    return;
  }
  auto next = goodsRepository_.GetAllOrderByUpdatedAt();
  if (!next) {
    net::logLine("定时任务查询失败: " + net::logSafe(next.error().message()));
    return;
  }
  if (!*next) return;
  const model::GoodsPricing& row = **next;
  const std::string task = "定时任务[" + std::to_string(row.ID);
  // Counts one more failure and logs why (`reason` follows the task's id); the row then waits
  // behind the others.
  auto countFailure = [&](const std::string& reason) {
    auto marked = goodsRepository_.MarkFailed(row.ID);
    net::logLine(task + reason);
    // The count was not stored: the row stays first in line and is searched again.
    if (!marked) net::logLine(task + "]记录失败次数失败: " + marked.error().message());
  };

  rateLimitWait();
  // Shutting down: the row waits for the next start as it is.
  if (stop_.stop_requested()) return;
  auto info = outGetAllGoods(row.ISBN, row.BookName, row.Author, row.Publishing, row.Quality, row.QueryIndex);
  // The search was cut short by the shutdown: that is no failure of the book's.
  if (stop_.stop_requested()) return;

  // Nothing saved yet counts as settings of all zeros: a failure is counted.
  double newPrice = *settings ? (*settings)->NewPrice : 0;
  double price = 0, shippingFee = 0, finalPrice = 0;
  if (!info) {
    if (newPrice == 0) {
      countFailure("]查询Lorvo失败(fail_count=" + std::to_string(row.FailCount + 1) +
                   "): " + net::logSafe(info.error().message()));
      return;
    }
    finalPrice = newPrice;
  } else {
    price = readAmount(info->Price);
    shippingFee = readAmount(info->ShippingFee);
    finalPrice = computeFinalPrice(price, shippingFee, row.PlaceholderDownPrice, row.MinShippingFee, row.MinPrice);
    // A floor of 0 or less lets the margins eat the whole price, and an infinite floor leaves no
    // amount to post. Such a book is treated as not found: a stored 0 would keep it first in line
    // and post 0 on every tick, a negative amount would be posted as a price.
    if (!isUsablePrice(finalPrice) && isUsablePrice(newPrice)) {
      price = 0;
      shippingFee = 0;
      finalPrice = newPrice;
    }
  }
  if (!isUsablePrice(finalPrice)) {
    countFailure("]计算价格无效(final_price=" + formatFixed2(finalPrice) +
                 ", fail_count=" + std::to_string(row.FailCount + 1) + ")");
    return;
  }

  if (auto st = goodsRepository_.UpdatePrice(row.ID, price, shippingFee, finalPrice); !st) {
    net::logLine(task + "]更新价格失败: " + st.error().message());
    return;
  }
  net::logLine(task + "]更新成功: price=" + formatFixed2(price) +
               ", shipping_fee=" + formatFixed2(shippingFee));
  sendCallback(row.OutID, row.UserID, finalPrice, row.MinShippingFee);
}

void GoodsService::sendCallback(const std::string& outID, const std::string& userID, double price,
                                double minShippingFee) {
  if (callbackURL_.empty()) return;
  CallbackValues values{.productID = outID,
                        .userID = userID,
                        .salePrice = toHundredths(price),
                        .cost = toHundredths(minShippingFee)};
  if (auto sent = marketplace_.sendCallback(callbackURL_, values); !sent) {
    net::logLine("回调失败: " + net::logSafe(sent.error().message()));
    return;
  }
  net::logLine("回调成功: product_id=" + net::logSafe(outID) + ", user_id=" + net::logSafe(userID) +
               ", sale_price=" + std::to_string(values.salePrice) + ", cost=" + std::to_string(values.cost));
}

void runTicker(const Clock& clock, std::chrono::steady_clock::time_point start, std::chrono::steady_clock::duration period,
               const std::function<void()>& cycle, const std::function<bool()>& keepGoing, std::stop_token stop) {
  auto firstTickAfter = [&](std::chrono::steady_clock::time_point t) { return start + ((t - start) / period + 1) * period; };
  auto nextTick = start + period;
  while (keepGoing()) {
    auto now = clock.now();
    if (nextTick > now) clock.sleepFor(nextTick - now, stop);
    if (!keepGoing()) return;
    auto began = clock.now();
    cycle();
    // Ticks that fell during the cycle: the first stays pending (the next cycle starts at once),
    // the rest are dropped; later ticks keep the original spacing.
    auto ended = clock.now();
    auto following = firstTickAfter(began);
    nextTick = following <= ended ? ended : following;
  }
}

void GoodsService::StartTimerScheduler(int64_t intervalSeconds) {
  auto period = std::chrono::seconds(intervalSeconds);
  auto start = clock_.now();
  timer_ = std::jthread([this, period, start] {
    std::stop_token stop = stop_.get_token();
    runTicker(clock_, start, period, [this] { syncGoodsPricing(); }, [&] { return !stop.stop_requested(); }, stop);
  });
}

void GoodsService::StopTimerScheduler() {
  stop_.request_stop();
  if (timer_.joinable()) timer_.join();
}

}  // namespace pricing::service
