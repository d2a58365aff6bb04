#include "service/attempt_record.hpp"

#include "common/utf8.hpp"

#include <cstdio>

#include "net/json_writer.hpp"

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

}  // namespace pricing::service
