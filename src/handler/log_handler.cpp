/*
 * Answers a poll of the log ring: takes a position and a page size from the query, then writes the
 * entries after that position as JSON along with the newest number. The first bad parameter ends
 * the request before the ring is read. Nothing is kept between calls, so the caller carries its
 * own position.
 */
#include "handler/log_handler.hpp"

#include <optional>
#include <string>

#include "handler/reply.hpp"
#include "net/form.hpp"
#include "net/json_writer.hpp"

namespace pricing::handler {

namespace {

constexpr int64_t kDefaultLimit = 200;
constexpr int64_t kMaxLimit = 5000;

}  // namespace

void LogHandler::GetLog(const net::Request& req, net::Response& res) const {
  const net::FormValues query = net::parseQuery(req.rawQuery).values;
  int64_t after = 0;
  // A parameter given empty is refused too: its text is "", which parseIntStrict does not accept.
  if (auto text = firstQueryValue(query, "after")) {
    auto v = parseIntStrict(*text);
    if (!v || *v < 0) return JsonReply(400).message("after: not a sequence number: " + *text).writeTo(res);
    after = *v;
  }
  int64_t limit = kDefaultLimit;
  if (auto text = firstQueryValue(query, "limit")) {
    auto v = parseIntStrict(*text);
    if (!v || *v < 1 || *v > kMaxLimit)
      return JsonReply(400).message("limit: not a number from 1 to 5000: " + *text).writeTo(res);
    limit = *v;
  }
  // The newest number is read first: an entry that arrives meanwhile is served next time.
  const uint64_t last = ring_.lastSeq();
  net::JsonWriter w;
  w.beginObject().key("entries").beginArray();
  for (const auto& e : ring_.since(static_cast<uint64_t>(after), static_cast<size_t>(limit))) {
    // With last at 40, an entry 41 added between the two reads ends the loop, so no entry sent is
    // numbered above `last`.
    if (e.seq > last) break;
    w.beginObject()
        .key("seq").integer(static_cast<int64_t>(e.seq))
        .key("at").string(e.at)
        .key("text").string(e.text)
        .endObject();
  }
  w.endArray().key("last").integer(static_cast<int64_t>(last)).endObject();
  JsonReply(200).message("success").data(w.text()).writeTo(res);
}

}  // namespace pricing::handler
