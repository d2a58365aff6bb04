/*
 * Answers a what-if request: checks the body, has service::runWhatIf work out the effect of the
 * new margins on the chosen books, and writes the summary as JSON. The selection and the typing of
 * the margins come from stockSelection and goodsChanges, so the body reads like those of the other
 * stock requests. WhatIf checks everything before the service runs, so a bad member costs no read
 * of the stock.
 */
#include "handler/whatif_handler.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "handler/json_body.hpp"
#include "handler/reply.hpp"
#include "handler/stock_request.hpp"
#include "net/json_writer.hpp"
#include "net/logger.hpp"
#include "service/price_decision.hpp"
#include "service/price_whatif.hpp"

namespace pricing::handler {

namespace {

// The margins a what-if can vary. setMember has to copy each one into the WhatIfSet by hand, so a
// new name here needs a line there too.
constexpr std::string_view kSetMembers[] = {"minPrice", "placeholderDownPrice", "minShippingFee", "queryIndex"};
// The same names for the error messages; keep it in step with kSetMembers.
constexpr const char* kSetList = "minPrice, placeholderDownPrice, minShippingFee, queryIndex";

bool sameName(std::string_view a, std::string_view b) { return equalsIgnoreAsciiCase(a, b); }

// The body's "set": the margins to try, typed as an edit types them (goodsChanges), each amount 0
// or more.
Result<service::WhatIfSet> setMember(const net::JsonValue& body) {
  const net::JsonValue* given = nullptr;
  // A member given twice: the last one counts, as everywhere else in the service's bodies.
  for (const auto& [name, value] : body.members)
    if (sameName(name, "set")) given = &value;
  if (!given) return pricing::fail(std::string("set: missing (one or more of ") + kSetList + ")");
  if (given->kind != net::JsonValue::Kind::Object)
    return pricing::fail("set: an object is needed, not " + std::string(net::jsonKindName(*given)));
  // Has to come before goodsChanges, which would accept "author" and pass over a misspelt name;
  // either would then vanish without an error, since a WhatIfSet has no place for it.
  for (const auto& [name, value] : given->members) {
    if (std::none_of(std::begin(kSetMembers), std::end(kSetMembers),
                     [&](std::string_view m) { return sameName(name, m); }))
      return pricing::fail("set." + name + ": unknown member (" + kSetList + ")");
  }
  auto changes = goodsChanges(*given);
  // The prefix makes the error a path into the body, such as "set.minPrice: not a number".
  if (!changes) return pricing::fail("set." + changes.error().message());
  const service::WhatIfSet set{.minPrice = changes->minPrice,
                               .placeholderDownPrice = changes->placeholderDownPrice,
                               .minShippingFee = changes->minShippingFee,
                               .queryIndex = changes->queryIndex};
  // goodsChanges lets negative amounts through, so the sign is checked here. 0 is allowed, an
  // amount not given is skipped, and queryIndex is left out because it is not an amount.
  const std::pair<const char*, std::optional<double>> amounts[] = {
      {"minPrice", set.minPrice}, {"placeholderDownPrice", set.placeholderDownPrice},
      {"minShippingFee", set.minShippingFee}};
  for (const auto& [name, amount] : amounts) {
    if (amount && *amount < 0) return pricing::fail("set." + std::string(name) + ": less than 0");
  }
  // Reached with nothing set only for "set": {}, since a known member either sets its field or has
  // failed above.
  if (set.empty()) return pricing::fail(std::string("set: give one or more of ") + kSetList);
  return set;
}

// The move in percent of the current price, to hundredths of a percent, as the histogram weighs it.
std::optional<double> changePercent(const service::WhatIfBook& b) {
  // Without both prices there is no move to measure; writeSummary then writes null.
  if (!b.current || !b.proposed) return std::nullopt;
  const auto before = static_cast<double>(service::toHundredths(*b.current));
  const auto after = static_cast<double>(service::toHundredths(*b.proposed));
  // The inner factor of 100 makes the percentage, the outer pair rounds it to two decimals. From
  // 30.00 to 31.00: 100 * 100 / 3000 = 3.333…, times 100 rounds to 333, which gives 3.33. A fall
  // in price comes out negative.
  return std::round((after - before) * 100 / before * 100) / 100;
}

void writeSummary(net::JsonWriter& w, const service::WhatIfSummary& s, bool idsGiven) {
  // The two sums are kept in hundredths and divided only here, so 123450 goes out as 1234.5.
  w.beginObject()
      .key("matched").integer(s.matched)
      .key("withListings").integer(s.withListings)
      .key("changed").integer(s.changed)
      .key("up").integer(s.up)
      .key("down").integer(s.down)
      .key("held").integer(s.held)
      .key("sumBefore").number(static_cast<double>(s.sumBefore) / 100)
      .key("sumAfter").number(static_cast<double>(s.sumAfter) / 100);
  w.key("histogram").beginArray();
  for (const service::WhatIfBucket& b : s.histogram) {
    // A bucket without a lower or upper bound has null on that side.
    w.beginObject().key("from").numberOrNull(b.from).key("to").numberOrNull(b.to).key("count").integer(b.count);
    w.endObject();
  }
  w.endArray().key("largest").beginArray();
  for (const service::WhatIfBook& b : s.largest) {
    w.beginObject()
        .key("id").integer(b.id)
        .key("bookName").string(b.bookName)
        .key("current").numberOrNull(b.current)
        .key("proposed").numberOrNull(b.proposed)
        .key("changePercent").numberOrNull(changePercent(b))
        .key("why").string(b.why)
        .endObject();
  }
  w.endArray();
  // Only a request by ids can name a book that does not exist. With ids the key is written even
  // when the array is empty; with a filter it is absent.
  if (idsGiven) {
    w.key("notFound").beginArray();
    for (int64_t id : s.notFound) w.integer(id);
    w.endArray();
  }
  w.endObject();
}

}  // namespace

void WhatIfHandler::WhatIf(const net::Request& req, net::Response& res) const {
  auto body = jsonObjectBody(req);
  if (!body) return JsonReply(400).message(body.error().message()).writeTo(res);
  // The bulk actions' dry run is all a what-if ever is: a "dryRun": false would promise a change.
  for (const auto& member : body->members) {
    // Must be tested before stockSelection, which takes "dryRun" as a member of its own and would
    // accept it.
    if (sameName(member.first, "dryRun"))
      return JsonReply(400).message(member.first + ": unknown member (a what-if changes nothing)").writeTo(res);
  }
  // "set" is only let through by name here; setMember finds and reads it, and in turn passes over
  // the members checked here.
  auto selection = stockSelection(*body, {"set"});
  if (!selection) return JsonReply(400).message(selection.error().message()).writeTo(res);
  auto set = setMember(*body);
  if (!set) return JsonReply(400).message(set.error().message()).writeTo(res);

  // Either the ids or the filter is meaningful, as stockSelection has made sure. The guard rails
  // go along so that the service can apply the limits in force.
  auto summary = service::runWhatIf(goods_, {.ids = selection->ids, .filter = selection->filter}, *set, guards_);
  if (!summary) {
    net::logLine("[WhatIf] " + summary.error().message());
    return JsonReply(500).message(summary.error().message()).writeTo(res);
  }
  // The answer's size is bounded by the 50 moves (and the unknown ids given), not by the stock.
  JsonReply(200)
      .message("success")
      .dataWith(8192, [&](net::JsonWriter& w) { writeSummary(w, *summary, selection->ids.has_value()); })
      .writeTo(res);
}

}  // namespace pricing::handler
