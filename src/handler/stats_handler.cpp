#include "handler/stats_handler.hpp"

#include <algorithm>
#include <limits>

#include "common/utf8.hpp"
#include "handler/reply.hpp"
#include "net/json_writer.hpp"
#include "service/attempt_record.hpp"

namespace pricing::handler {

namespace {

// How many hours the chart of the answer covers.
constexpr int kChartHours = 24;

void writeOutcomes(net::JsonWriter& w, const repository::OutcomeCounts& c) {
  w.key("stored").integer(c.stored).key("failed").integer(c.failed);
}

void writeNullable(net::JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  v ? w.string(*v) : w.null();
}

}  // namespace

std::string maskToken(std::string_view token) {
  constexpr int kShown = 4;
  size_t end = 0;
  for (int n = 0; n < kShown && end < token.size(); ++n) {
    size_t len = utf8SequenceLength(token, end);
    end += len ? len : 1;
  }
  if (end >= token.size()) return "…";
  return std::string(token.substr(0, end)) + "…";
}

int64_t etaSeconds(int64_t waiting, int64_t timerSeconds, int64_t rateLimitSeconds, int64_t atOnce) {
  const int64_t perBook = std::max({timerSeconds, rateLimitSeconds, int64_t{0}});
  if (waiting <= 0) return 0;
  // Ticks, not books: each tick takes up to atOnce of them.
  if (atOnce > 1) waiting = waiting / atOnce + (waiting % atOnce != 0);
  if (perBook > 0 && waiting > std::numeric_limits<int64_t>::max() / perBook) return std::numeric_limits<int64_t>::max();
  return waiting * perBook;
}

void StatsHandler::stats(const net::Request&, net::Response& res) const {
  using std::chrono::hours;
  const auto now = sources_.now();
  // The stock list's counts, with its rule of what waits and the indexes that serve it. The total
  // is the sum: a count of every row through the filter "all" would not take SQLite's quick count.
  int64_t waiting = 0, failing = 0, priced = 0;
  for (auto [status, out] : {std::pair{repository::StockFilter::Status::waiting, &waiting},
                             {repository::StockFilter::Status::failing, &failing},
                             {repository::StockFilter::Status::priced, &priced}}) {
    repository::StockFilter filter;
    filter.status = status;
    auto n = goods_.countStock(filter);
    if (!n) return JsonReply(500).message(n.error().message()).writeTo(res);
    *out = *n;
  }
  // Priced books whose price is old enough to be searched again: they wait behind the others. The
  // books the cycle can take now: never the paused ones; with repricing, the failing books that rest
  // are not among them either.
  int64_t due = 0, pickable = waiting;
  if (auto rules = sources_.repriceRules ? sources_.repriceRules() : std::nullopt) {
    auto n = rules->adaptive ? goods_.countDueAdaptive(rules->now) : goods_.countDueForRepricing(rules->before);
    if (!n) return JsonReply(500).message(n.error().message()).writeTo(res);
    due = *n;
    auto now = goods_.countPickableWaiting(*rules);
    if (!now) return JsonReply(500).message(now.error().message()).writeTo(res);
    pickable = *now;
  } else {
    auto paused = goods_.countPausedWaiting();
    if (!paused) return JsonReply(500).message(paused.error().message()).writeTo(res);
    pickable -= *paused;
  }
  // Priced books the seller asked to have priced again now; the waiting ones are counted already.
  auto requeued = goods_.countRequeued();
  if (!requeued) return JsonReply(500).message(requeued.error().message()).writeTo(res);
  auto lastHour = stats_.recordsSince(service::utcMillisText(now - hours(1)));
  if (!lastHour) return JsonReply(500).message(lastHour.error().message()).writeTo(res);
  // One read of the day gives both its figures and the chart: the chart's hours, the last being
  // the hour in progress, and before them the part of an hour where the day begins.
  auto day = stats_.recordsByHour(service::utcMillisText(now - hours(24)), kChartHours);
  if (!day) return JsonReply(500).message(day.error().message()).writeTo(res);
  auto enabled = tokens_.GetEnabledTokens();
  if (!enabled) return JsonReply(500).message(enabled.error().message()).writeTo(res);
  std::optional<int64_t> held;
  if (sources_.heldCount) {
    auto n = sources_.heldCount();
    if (!n) return JsonReply(500).message(n.error().message()).writeTo(res);
    held = *n;
    // A held book waits for the seller, not for the cycle.
    auto heldWaiting = goods_.countHeldWaiting();
    if (!heldWaiting) return JsonReply(500).message(heldWaiting.error().message()).writeTo(res);
    pickable = std::max<int64_t>(0, pickable - *heldWaiting);
  }

  int64_t paused = 0;
  if (sources_.pausedCount) {
    auto n = sources_.pausedCount();
    if (!n) return JsonReply(500).message(n.error().message()).writeTo(res);
    paused = *n;
  }

  repository::OutcomeCounts lastDay;
  for (const auto& h : *day) {
    lastDay.stored += h.counts.stored;
    lastDay.failed += h.counts.failed;
  }

  const int64_t enabledCount = *enabled ? static_cast<int64_t>((*enabled)->size()) : 0;
  net::JsonWriter w;
  w.beginObject().key("counts").beginObject()
      .key("waiting").integer(waiting)
      .key("priced").integer(priced)
      .key("failing").integer(failing)
      .key("total").integer(waiting + priced)
      .key("dueForRepricing").integer(due);
  if (held) w.key("held").integer(*held);
  if (paused > 0) w.key("paused").integer(paused);
  w.endObject();
  w.key("last1h").beginObject();
  writeOutcomes(w, *lastHour);
  w.endObject().key("last24h").beginObject();
  writeOutcomes(w, lastDay);
  w.endObject().key("hourly").beginArray();
  for (auto h = day->begin() + (day->empty() ? 0 : 1); h != day->end(); ++h) {
    w.beginObject().key("hour").string(h->hour + ":00:00Z");
    writeOutcomes(w, h->counts);
    w.endObject();
  }
  w.endArray().key("nextTick");
  std::optional<std::chrono::system_clock::time_point> tick;
  if (sources_.nextTick) tick = sources_.nextTick();
  tick ? w.string(service::utcMillisText(*tick)) : w.null();
  w.key("timerSeconds").integer(sources_.timerSeconds)
      .key("rateLimitSeconds").integer(sources_.rateLimitSeconds)
      .key("etaSeconds")
      .integer(etaSeconds(pickable + due + *requeued, sources_.timerSeconds, sources_.rateLimitSeconds,
                          std::min(sources_.searchConcurrency, enabledCount)))
      .key("enabledTokens").integer(enabledCount);
  if (sources_.allTokensResting) {
    w.key("allTokensRestingUntil");
    auto until = sources_.allTokensResting();
    until ? w.string(service::utcMillisText(*until)) : w.null();
  }
  w.endObject();
  JsonReply(200).message("success").data(w.text()).writeTo(res);
}

void StatsHandler::tokenHealth(const net::Request&, net::Response& res) const {
  const std::string since = service::utcMillisText(sources_.now() - std::chrono::hours(24));
  auto tokens = tokens_.GetAll();
  if (!tokens) return JsonReply(500).message(tokens.error().message()).writeTo(res);
  net::JsonWriter w;
  w.beginObject().key("tokens").beginArray();
  if (*tokens) {
    for (const model::LorvoToken& t : **tokens) {
      auto use = stats_.tokenUse(t.ID, since);
      if (!use) return JsonReply(500).message(use.error().message()).writeTo(res);
      w.beginObject()
          .key("id").integer(t.ID)
          .key("username").string(t.Username)
          .key("enabled").boolean(t.IsEnable)
          .key("token").string(maskToken(t.Token));
      writeNullable(w, "lastUsedAt", use->lastUsedAt);
      w.key("uses24h").integer(use->uses)
          .key("refusals24h").integer(use->refusals)
          .key("failures24h").integer(use->failures);
      writeNullable(w, "lastOutcome", use->lastOutcome);
      writeNullable(w, "lastError", use->lastError);
      if (sources_.tokenRest) {
        // Why it rested last, also once the rest is over: the page tells a token refused before from
        // one never refused.
        auto rest = sources_.tokenRest(t.ID);
        const bool resting = rest && rest->until > sources_.now();
        writeNullable(w, "restingUntil", resting ? std::optional(service::utcMillisText(rest->until)) : std::nullopt);
        writeNullable(w, "restReason", rest ? std::optional(rest->reason) : std::nullopt);
      }
      w.endObject();
    }
  }
  w.endArray().endObject();
  JsonReply(200).message("success").data(w.text()).writeTo(res);
}

}  // namespace pricing::handler
