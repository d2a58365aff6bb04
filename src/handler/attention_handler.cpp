/*
 * Gathers the facts behind the seller's attention list and writes the resulting items as JSON.
 * readFacts() collects records, optional sources and disk space into one AttentionFacts;
 * attention() hands that to service::attentionItems and serialises what comes back. A failed
 * record or held-count read ends the request with 500 rather than a partial list.
 */
#include "handler/attention_handler.hpp"

#include <system_error>

#include "handler/reply.hpp"
#include "net/json_writer.hpp"
#include "service/attempt_record.hpp"

namespace pricing::handler {

Result<service::AttentionFacts> AttentionHandler::readFacts() const {
  using std::chrono::hours;
  // Read once, so both windows end at the same instant: at 12:00 they start at 12:00 the day
  // before and at 11:00.
  const auto now = sources_.now();
  service::AttentionFacts f;
  auto tokens = facts_.enabledTokens();
  if (!tokens) return std::unexpected(tokens.error());
  f.enabledTokens = std::move(*tokens);
  auto shop = facts_.shopAnswers(service::kShopFailuresInARow);
  if (!shop) return std::unexpected(shop.error());
  f.shop = std::move(*shop);
  auto failing = facts_.booksFailing(service::kNotFoundFailures);
  if (!failing) return std::unexpected(failing.error());
  f.booksNotFound = *failing;
  auto moves = facts_.largeMoves(service::utcMillisText(now - hours(24)), service::kLargeMovePercent,
                                 service::kLargeMovesShown);
  if (!moves) return std::unexpected(moves.error());
  f.largeMoves = std::move(*moves);
  auto storeFailed = facts_.storeFailedSince(service::utcMillisText(now - hours(1)));
  if (!storeFailed) return std::unexpected(storeFailed.error());
  f.storeFailedAt = std::move(*storeFailed);
  // Calling an empty std::function throws, so a source that is not set is skipped and its fact
  // keeps its default.
  if (sources_.heldCount) {
    auto held = sources_.heldCount();
    if (!held) return std::unexpected(held.error());
    f.held = *held;
  }
  if (sources_.failingWebhooks) f.failingWebhooks = sources_.failingWebhooks();
  // With an error_code, space() reports failure without throwing; an unreadable disk then leaves
  // its two figures unset and the other facts still count.
  std::error_code ec;
  const auto space = std::filesystem::space(sources_.databaseFolder, ec);
  if (!ec) {
    f.diskFreeBytes = space.available;
    f.diskTotalBytes = space.capacity;
  }
  return f;
}

void AttentionHandler::attention(const net::Request&, net::Response& res) const {
  auto facts = readFacts();
  if (!facts) return JsonReply(500).message(facts.error().message()).writeTo(res);
  const auto items = service::attentionItems(*facts);
  net::JsonWriter w;
  w.beginObject().key("items").beginArray();
  for (const service::AttentionItem& it : items) {
    w.beginObject()
        .key("kind").string(it.kind)
        .key("severity").string(it.severity)
        .key("message").string(it.message)
        .key("figures").beginObject();
    for (const auto& fig : it.figures) {
      w.key(fig.name);
      // A figure with a number is written as a JSON number, and its text is then ignored.
      fig.number ? w.number(*fig.number) : w.string(fig.text);
    }
    w.endObject().key("since");
    it.since ? w.string(*it.since) : w.null();
    w.key("action").string(it.action).endObject();
  }
  w.endArray().key("checkedAt").string(service::utcMillisText(sources_.now())).endObject();
  JsonReply(200).message("success").data(w.text()).writeTo(res);
}

}  // namespace pricing::handler
