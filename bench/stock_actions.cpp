// bench-stock-actions: the seller's bulk actions over the whole stock, timed in-process on a given
// file through the route handler (body parsing, the filter's read, the one transaction, the log
// lines), beside a plain reference: one UPDATE of every row's min_price in one transaction.
//
// In order, on the file as it is (so run it on a copy):
//   reference   UPDATE goods_pricing SET min_price = min_price + 1 (one transaction, plain SQLite)
//   update_dry  POST /api/goods/update {"filter":{},"minPrice":..,"dryRun":true}
//   update      the same for real: every book's min_price changes
//   pick        the cycle's pick (GoodsRepository::nextToPrice) timed --picks times, nothing paused
//   pause       {"filter":{"status":"waiting"}}: every book in the queue is paused,
//   pick        then the pick again: it passes over each paused entry at the queue's head
//   resume      {"filter":{}}
//   requeue     {"filter":{}}
//   delete      {"filter":{}}: every book with its records
//
// Prints one line: books=N reference_s=.. update_dry_s=.. update_s=.. pick_none_paused_p50_us=..
//   pause_s=.. paused=N pick_p50_us=.. pick_p99_us=.. resume_s=.. requeue_s=.. delete_s=.. records_before=N records_after=N
// The handlers' log lines go to standard error.
//
// usage: bench-stock-actions --db PATH [--picks 200]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "database/db.hpp"
#include "handler/goods_action_handler.hpp"
#include "repository/goods_repository.hpp"
#include "repository/stock_actions.hpp"

namespace {

constexpr const char* kProgram = "bench-stock-actions";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", kProgram, what.c_str());
  std::exit(1);
}

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int64_t scalar(pricing::database::Database& db, const std::string& sql) {
  int64_t n = 0;
  auto st = db.query(sql, {}, [&](const pricing::database::Row& row) -> pricing::Status {
    auto v = row.int64(0);
    if (!v) return std::unexpected(v.error());
    n = *v;
    return {};
  });
  if (!st) die(sql + ": " + st.error().message());
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  int picks = 200;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--db" && i + 1 < argc) path = argv[++i];
    else if (a == "--picks" && i + 1 < argc) picks = std::atoi(argv[++i]);
    else die("usage: bench-stock-actions --db PATH [--picks 200]");
  }
  if (path.empty() || picks < 1) die("usage: bench-stock-actions --db PATH [--picks 200]");

  auto opened = pricing::database::InitDB(path);
  if (!opened) die("open: " + opened.error().message());
  pricing::database::Database& db = **opened;
  pricing::repository::GoodsRepository goods(db);
  pricing::repository::StockActions actions(db);
  pricing::handler::GoodsActionHandler handler(goods, actions);

  auto post = [&](void (pricing::handler::GoodsActionHandler::*method)(const pricing::net::Request&,
                                                                     pricing::net::Response&) const,
                  const std::string& body) {
    pricing::net::Request req;
    req.method = "POST";
    req.headers.add("Content-Type", "application/json");
    req.body = body;
    pricing::net::Response res;
    const auto start = Clock::now();
    (handler.*method)(req, res);
    const double s = secondsSince(start);
    if (res.body.find("\"code\":200") == std::string::npos) die(body + ": " + res.body.substr(0, 300));
    return s;
  };

  const int64_t books = scalar(db, "SELECT COUNT(*) FROM goods_pricing");
  const int64_t recordsBefore = scalar(db, "SELECT COUNT(*) FROM pricing_attempt");

  auto start = Clock::now();
  if (auto st = db.execScript("UPDATE goods_pricing SET min_price = min_price + 1"); !st)
    die("reference: " + st.error().message());
  const double reference = secondsSince(start);

  // The pick with nothing paused, for the figure beside the one with the queue's head paused.
  auto timePicks = [&] {
    std::vector<double> us;
    for (int i = 0; i < picks; ++i) {
      const auto t = Clock::now();
      auto next = goods.nextToPrice(std::nullopt);
      us.push_back(secondsSince(t) * 1e6);
      if (!next) die("pick: " + next.error().message());
    }
    std::sort(us.begin(), us.end());
    return us;
  };
  auto pct = [](const std::vector<double>& us, double p) {
    return us[std::min(us.size() - 1, static_cast<size_t>(p / 100 * static_cast<double>(us.size() - 1) + 0.5))];
  };
  const std::vector<double> before = timePicks();

  using H = pricing::handler::GoodsActionHandler;
  const double updateDry = post(&H::Update, R"({"filter":{},"minPrice":12.5,"dryRun":true})");
  const double update = post(&H::Update, R"({"filter":{},"minPrice":12.5})");
  const double pause = post(&H::Pause, R"({"filter":{"status":"waiting"}})");
  const int64_t paused = scalar(db, "SELECT COUNT(*) FROM goods_paused");

  const std::vector<double> us = timePicks();

  const double resume = post(&H::Resume, R"({"filter":{}})");
  const double requeue = post(&H::Requeue, R"({"filter":{}})");
  const double remove = post(&H::Delete, R"({"filter":{}})");
  const int64_t recordsAfter = scalar(db, "SELECT COUNT(*) FROM pricing_attempt WHERE goods_id IS NOT NULL");

  std::printf(
      "books=%lld reference_s=%.3f update_dry_s=%.3f update_s=%.3f pick_none_paused_p50_us=%.0f pause_s=%.3f "
      "paused=%lld pick_p50_us=%.0f pick_p99_us=%.0f resume_s=%.3f requeue_s=%.3f delete_s=%.3f records_before=%lld "
      "records_after=%lld\n",
      static_cast<long long>(books), reference, updateDry, update, pct(before, 50), pause,
      static_cast<long long>(paused), pct(us, 50), pct(us, 99), resume, requeue, remove, static_cast<long long>(recordsBefore), static_cast<long long>(recordsAfter));
  (void)db.close();
  return 0;
}
