#include "service/attempt_record.hpp"

#include "common/utf8.hpp"

#include <cstdio>

#include "net/json_writer.hpp"
#include "net/logger.hpp"

namespace pricing::service {

std::string utcMillisText(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Calendar arithmetic rather than gmtime: the same on every platform, and no process-wide state.
  auto ms = floor<milliseconds>(t);
  auto day = floor<days>(ms);
  year_month_day date{day};
  hh_mm_ss<milliseconds> time{ms - day};
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                        static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                        static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string sqliteTimestampText(std::chrono::system_clock::time_point t) {
  std::string text = utcMillisText(t).substr(0, 19);
  text[10] = ' ';
  return text;
}

std::optional<std::string> historyCutoff(std::chrono::system_clock::time_point now, int64_t days) {
  using namespace std::chrono;
  if (days <= 0) return std::nullopt;
  // Compared before subtracting: the clock's ticks (nanoseconds) reach only some 292 years back.
  if (days > floor<std::chrono::days>(now).time_since_epoch().count()) return std::nullopt;
  return utcMillisText(now - std::chrono::days(days));
}

std::string listingsJson(const std::vector<model::ListingSeen>& listings) {
  net::JsonWriter w;
  w.beginArray();
  for (const model::ListingSeen& l : listings) {
    w.beginObject()
        .key("position").integer(l.position)
        .key("title").string(cutText(l.title, model::kListingTextBytes))
        .key("isbn").string(cutText(l.isbn, model::kListingTextBytes))
        .key("author").string(cutText(l.author, model::kListingTextBytes))
        .key("press").string(cutText(l.press, model::kListingTextBytes))
        .key("price").numberOrNull(l.price)
        .key("shippingFee").numberOrNull(l.shippingFee)
        .endObject();
  }
  w.endArray();
  return w.take();
}

std::optional<int64_t> RecordKeeper::save(const std::string& who, model::PricingAttempt& record,
                                          std::chrono::steady_clock::time_point began) const {
  record.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - began).count();
  if (!history_.repository) return std::nullopt;
  // Each save adds one record and removes up to a batch: a backlog shrinks a batch per save.
  auto saved = history_.repository->insertAndPrune(
      record, {.keepPerGoods = kRecordsPerGoods,
               .batch = kPruneBatch,
               .cutoff = historyCutoff(history_.wallNow(), history_.days)});
  if (!saved.id) {
    net::logLine(who + "保存定价记录失败: " + net::logSafe(saved.id.error().message()));
    return std::nullopt;
  }
  if (!saved.pruned) net::logLine(who + "清理定价记录失败: " + net::logSafe(saved.pruned.error().message()));
  record.id = *saved.id;
  return *saved.id;
}

}  // namespace pricing::service
