// bench-cycle-db: the database work of the pricing cycle, timed in-process on a given file.
//
// Each cycle does what the service's cycle does around its search, through the same repository
// calls: the pick (GoodsRepository::GetAllOrderByUpdatedAt), then -- untimed, so that the next
// pick takes another row -- the stored price (UpdatePrice), then the record write: the insert of
// a decision record with 20 listings and the two prunes, by count per book and by age, with the
// cycle's own limits, in the cycle's one transaction (AttemptRepository::insertAndPrune), with
// SQLite's defaults, as in the service.
//
// With --age-step-s S the clock of the age limit moves S seconds further each cycle: with S the
// spacing of the file's records (its span over its count), each cycle ages out about one record,
// as a cycle does in a service whose history is full (one record in, the oldest one out).
//
// With --separate the record write is what it was before it became one transaction: the insert
// and the two prunes each committing on its own (AttemptRepository::insert, pruneBeyond,
// pruneOlderThan), for a figure side by side.
//
// Prints one line:
//   cycles=N pick_p50_us=.. pick_p99_us=.. write_p50_us=.. write_p99_us=.. both_p50_us=.. both_p99_us=..
//   both_mean_us=.. pruned=N
//
// With --reprice-hours H the pick is the one the cycle makes with reprice_after_hours set
// (GoodsRepository::nextToPrice: the queue's first row, else the oldest price older than H hours),
// on the index that setting creates.
//
// With --held N the guard rails are on: the N books the pick would take first wait for review
// (rows of price_review), and every pick passes them over, as the cycle does.
//
// With --adaptive 1 (and --reprice-hours) the pick is reprice_adaptive's, from goods_reprice_due.
// usage: bench-cycle-db --db PATH [--cycles 200] [--history-days 90] [--reprice-hours H] [--adaptive 1] [--age-step-s S]
//                      [--separate] [--held N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "database/db.hpp"
#include "database/schema.hpp"
#include "repository/attempt_repository.hpp"
#include "repository/goods_repository.hpp"
#include "repository/reprice_due_repository.hpp"
#include "service/attempt_record.hpp"

namespace {

constexpr const char* kProgram = "bench-cycle-db";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", kProgram, what.c_str());
  std::exit(1);
}

struct Spread {
  std::vector<double> us;
  double pct(double p) {
    std::sort(us.begin(), us.end());
    size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(us.size() - 1) + 0.5);
    return us[std::min(i, us.size() - 1)];
  }
  double mean() const {
    double s = 0;
    for (double v : us) s += v;
    return s / static_cast<double>(us.size());
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  long cycles = 200;
  int64_t historyDays = 90;
  double repriceHours = 0;
  bool adaptive = false;
  double ageStepSeconds = 0;
  bool separate = false;
  long held = 0;
  for (int i = 1; i < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--separate") {
      separate = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) {
      path.clear();
      break;
    }
    if (k == "--db") path = argv[i + 1];
    else if (k == "--cycles") cycles = std::atol(argv[i + 1]);
    else if (k == "--history-days") historyDays = std::atoll(argv[i + 1]);
    else if (k == "--reprice-hours") repriceHours = std::atof(argv[i + 1]);
    else if (k == "--adaptive") adaptive = std::atoi(argv[i + 1]) != 0;
    else if (k == "--age-step-s") ageStepSeconds = std::atof(argv[i + 1]);
    else if (k == "--held") held = std::atol(argv[i + 1]);
    else path.clear(), i = argc;
  }
  if (path.empty() || cycles < 1)
    die("usage: bench-cycle-db --db PATH [--cycles 200] [--history-days 90] [--reprice-hours H] [--adaptive 1] "
        "[--age-step-s S] "
        "[--separate] [--held N]");

  namespace pd = pricing::database;
  pd::Database db(path);
  // As at the service's start: whatever index the file lacks is made now, before the timing.
  if (auto st = pd::createTables(db); !st) die("schema: " + st.error().message());
  if (repriceHours > 0) {
    if (auto st = db.execScript(pd::kRepriceSchemaScript); !st) die("schema: " + st.error().message());
  }
  // --adaptive 1: each priced book due at a time of its own, every one of them due now, spread over
  // the last 16 hours so that the pick's order is the due times' and not the ids'.
  if (adaptive && repriceHours > 0) {
    if (auto st = db.execScript(pd::adaptiveRepriceSchema(repriceHours)); !st) die("schema: " + st.error().message());
    if (auto st = db.execScript("UPDATE goods_reprice_due SET due_at = datetime('now', '-' || ((goods_id * 7919) % 57600) "
                                "|| ' seconds')");
        !st)
      die("due: " + st.error().message());
  }
  pricing::repository::RepriceDueRepository dues(db);
  pricing::repository::GoodsRepository goods(db);
  if (held > 0) {
    if (auto st = db.execScript(pd::kReviewSchemaScript); !st) die("schema: " + st.error().message());
    const std::string hold =
        "DELETE FROM price_review; INSERT INTO price_review (goods_id, price, shipping_fee, final_price, guard, reason, "
        "percent, limit_percent, held_at) SELECT id, 1, 0, 1, 'outlier', 'bench', 60, 50, 'now' FROM goods_pricing "
        "WHERE " + std::string(pd::GoodsRow::waiting.view()) + " ORDER BY fail_count ASC, updated_at DESC LIMIT " + std::to_string(held) + ";";
    if (auto st = db.execScript(hold); !st) die("hold: " + st.error().message());
    goods.holdBooksIn("price_review");
  }
  pricing::repository::AttemptRepository attempts(db);

  std::vector<pricing::model::ListingSeen> seen;
  for (int p = 1; p <= static_cast<int>(pricing::service::kRecordedListings); ++p)
    seen.push_back({p, "红楼梦（全两册）", "9787020002207", "曹雪芹", "人民文学出版社", 20.0 + p, 6.0, "旧书小站", "九品"});
  const std::string listings = pricing::service::listingsJson(seen);

  using clock = std::chrono::steady_clock;
  auto us = [](clock::time_point a, clock::time_point b) {
    return std::chrono::duration<double, std::micro>(b - a).count();
  };
  Spread pick, write, both;
  int64_t pruned = 0;
  long done = 0;
  for (; done < cycles; ++done) {
    std::optional<pricing::repository::RepriceRules> rules;
    if (repriceHours > 0) {
      const auto age = std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double, std::ratio<3600>>(repriceHours));
      const auto wall = std::chrono::system_clock::now();
      rules = pricing::repository::RepriceRules{.before = pricing::service::sqliteTimestampText(wall - age),
                                                .now = pricing::service::sqliteTimestampText(wall),
                                                .restCapSeconds = static_cast<int64_t>(repriceHours * 3600),
                                                .adaptive = adaptive};
    }
    const auto t0 = clock::now();
    auto next = goods.nextToPrice(rules);
    const auto t1 = clock::now();
    if (!next) die("pick: " + next.error().message());
    if (!*next) break;
    const auto& row = (*next)->goods;
    if (auto st = goods.UpdatePrice(row.id, 21.5, 6, 22); !st) die("update: " + st.error().message());
    if (adaptive) {
      const auto due = std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                              std::chrono::duration<double, std::ratio<3600>>(repriceHours));
      if (auto st = dues.setDue(row.id, pricing::service::sqliteTimestampText(due), 1); !st)
        die("due: " + st.error().message());
    }

    pricing::model::PricingAttempt record;
    const auto now = std::chrono::system_clock::now();
    record.goodsId = row.id;
    record.startedAt = pricing::service::utcMillisText(now);
    record.durationMs = 420;
    record.tokenId = 1 + done % 4;
    record.searchUrl = "https://127.0.0.1/pc-gw/search-web/client/pc/product/keyword/list?keyword=" + row.isbn;
    record.httpStatus = 200;
    record.outcome = pricing::model::outcome::kPriced;
    record.listings = listings;
    record.chosenPosition = 1;
    record.price = 21.5;
    record.shippingFee = 6;
    record.placeholderDownPrice = row.placeholderDown();
    record.minShippingFee = row.leastShipping();
    record.minPrice = row.floor();
    record.total = 22;
    record.floorApplied = false;
    record.finalPrice = 22;
    record.callback = pricing::model::callback::kSent;
    record.callbackStatus = 200;
    record.salePrice = 2200;
    record.cost = 500;

    const auto ageNow = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                  std::chrono::duration<double>(ageStepSeconds * static_cast<double>(done)));
    const auto t2 = clock::now();
    const pricing::repository::AttemptRepository::Retention retention{
        .keepPerGoods = pricing::service::kRecordsPerGoods,
        .batch = pricing::service::kPruneBatch,
        .cutoff = pricing::service::historyCutoff(ageNow, historyDays)};
    pricing::repository::AttemptRepository::Saved saved{int64_t{0}, int64_t{0}};
    if (separate) {
      saved.id = attempts.insert(record);
      if (saved.id) saved.pruned = attempts.pruneBeyond(row.id, retention.keepPerGoods, retention.batch);
      if (saved.id && saved.pruned && retention.cutoff) {
        auto old = attempts.pruneOlderThan(*retention.cutoff, retention.batch);
        saved.pruned = old ? pricing::Result<int64_t>(*saved.pruned + *old) : old;
      }
    } else {
      saved = attempts.insertAndPrune(record, retention);
    }
    const auto t3 = clock::now();
    if (!saved.id) die("insert: " + saved.id.error().message());
    if (!saved.pruned) die("prune: " + saved.pruned.error().message());
    pruned += *saved.pruned;
    pick.us.push_back(us(t0, t1));
    write.us.push_back(us(t2, t3));
    both.us.push_back(us(t0, t1) + us(t2, t3));
  }
  if (done == 0) die("no row to pick");
  std::printf("cycles=%ld pick_p50_us=%.0f pick_p99_us=%.0f write_p50_us=%.0f write_p99_us=%.0f both_p50_us=%.0f "
              "both_p99_us=%.0f both_mean_us=%.0f pruned=%lld\n",
              done, pick.pct(50), pick.pct(99), write.pct(50), write.pct(99), both.pct(50), both.pct(99),
              both.mean(), static_cast<long long>(pruned));
  return 0;
}
